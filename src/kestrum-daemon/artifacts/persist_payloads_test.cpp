/*
 * Checks payload writing on real files, for both success and a failure raised by the kernel. The
 * failing case runs in a forked child, because a lowered file-size limit holds for the whole
 * process and would hit later tests. The child's result returns through its exit code and its log
 * through a file.
 */
#include "kestrum-daemon/artifacts/persist_payloads.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_testing::read_file;
using testing::ArtifactDir;

const std::string kKey(64, 'd');

struct ChildRun {
  bool all_written;
  std::string log;
};

// Persists a 64 KiB payload 0 and a small payload 1 in a child whose file-size limit makes the
// first write fail for real; the child's log lines come back through a file.
ChildRun persist_under_size_limit(const ArtifactDir& dir, PersistVariant variant) {
  // Placed beside the artifact directory, not in it, because the test counts that directory's
  // entries afterwards.
  const fs::path log_file = dir.fs().parent_path() / (dir.fs().filename().string() + ".log");
  const pid_t child = ::fork();
  if (child == 0) {
    // By default this signal kills a process that writes past the limit. Ignored, it lets the
    // write fail with EFBIG, which the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    bool all = false;
    std::string lines;
    {
      testing::LogCapture log;
      // 4096 bytes lie between the two payloads: 65536 bytes exceed the limit, while the 5 bytes
      // of "small" fit.
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const std::vector<SharedBytes> payloads{SharedBytes(std::vector<std::uint8_t>(64 * 1024, 1)),
                                              SharedBytes::copy_of("small")};
      const ArtifactIndex index = ArtifactIndex::create(
          {"big.o", "small.d"}, {64 * 1024, 5}, {}, {}, 0, std::vector<std::uint32_t>{0644, 0600});
      all = write_artifact_payloads(dir.path(), kKey, index, payloads, variant);
      for (const std::string& l : log.lines()) lines += l + "\n";
    }
    // The temporary stream closes at the end of this statement, which flushes it. That matters
    // because _exit runs no destructors.
    std::ofstream(log_file) << lines;
    ::_exit(all ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code is 1 when all payloads were written and 0 otherwise, the reverse of the usual
  // success code.
  ChildRun run{WIFEXITED(status) && WEXITSTATUS(status) == 1, read_file(log_file)};
  fs::remove(log_file);
  return run;
}

TEST(PersistPayloadsTest, AWriteFailureWarnsWithTheQuotedPathForCompilesOnly) {
  struct Case {
    PersistVariant variant;
    bool warns;
  };
  for (const Case c :
       {Case{PersistVariant::Compile, true}, Case{PersistVariant::MultiCompile, true},
        Case{PersistVariant::Link, false}}) {
    ArtifactDir dir;
    const ChildRun run = persist_under_size_limit(dir, c.variant);
    EXPECT_FALSE(run.all_written);
    // The later payload is still written; the failed one left nothing behind.
    EXPECT_EQ(read_file(dir / (kKey + "_1")), "small");
    EXPECT_FALSE(fs::exists(dir / (kKey + "_0")));
    // The one entry is payload 1, so the failed write left no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.fs()), fs::directory_iterator()), 1);
    if (!c.warns) {
      EXPECT_EQ(run.log, "");
      continue;
    }
    const std::string expected =
        "kestrum_daemon::artifacts: failed to persist artifact output: File "
        "too large (os error 27) path=\"" +
        (dir / (kKey + "_0")).string() + "\"\n";
    // Compares the end of the text, which leaves room for whatever the log puts before the target.
    EXPECT_TRUE(run.log.ends_with(expected)) << run.log;
    // One newline means one warning: the payload that succeeded logged nothing.
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1);
  }
}

TEST(PersistPayloadsTest, WritesEveryPayloadWithItsModeAndRefusesOtherKeys) {
  ArtifactDir dir;
  const ArtifactIndex index = ArtifactIndex::create({"app", "app.map"}, {3, 1}, {}, {}, 0,
                                                    std::vector<std::uint32_t>{0755, 0640});
  const std::vector<SharedBytes> payloads{SharedBytes::copy_of("elf"), SharedBytes::copy_of("m")};
  EXPECT_TRUE(write_artifact_payloads(dir.path(), kKey, index, payloads, PersistVariant::Link));
  EXPECT_EQ(read_file(dir / (kKey + "_0")), "elf");
  EXPECT_EQ(testing::permission_bits(dir / (kKey + "_0")), 0755u);
  EXPECT_EQ(testing::permission_bits(dir / (kKey + "_1")), 0640u);
  // The payloads and index are the same as in the successful call, so the key alone causes the
  // refusal.
  EXPECT_FALSE(
      write_artifact_payloads(dir.path(), "legacy", index, payloads, PersistVariant::Compile));
  EXPECT_FALSE(fs::exists(dir / "legacy_0"));
  // No outputs: nothing to write, nothing missing.
  EXPECT_TRUE(write_artifact_payloads(dir.path(), kKey, ArtifactIndex::create({}, {}, {}, {}, 0),
                                      {}, PersistVariant::Compile));
}

} // namespace
} // namespace kestrum_daemon::artifacts
