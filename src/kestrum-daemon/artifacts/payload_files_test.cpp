/*
 * Tests payload files against the real file system: modes, replacement, refusal of unsuitable
 * files and keys, cleanup after a failed write, and the parsing of temporary names. Most tests
 * write under kKey in an ArtifactDir and then look at the bytes, the modes or the list of names
 * left in the directory. The failed write runs in a forked child, which reports through its exit
 * status, while the parent checks the files.
 */
#include "kestrum-daemon/artifacts/payload_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_testing::read_file;
using kestrum_testing::UmaskScope;
using testing::ArtifactDir;
using testing::permission_bits;

using platform::SharedBytes;
// A key that the record key check accepts; the tests add "_0" or "_1" to get the payload names.
const std::string kKey(64, 'c');

SharedBytes bytes(std::string_view s) {
  return SharedBytes::copy_of(s);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PayloadFilesTest, WritesWholeFilesWithExactModesUnderAnyUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    ArtifactDir dir;
    UmaskScope scope(mask);
    ASSERT_TRUE(write_payload(dir.path(), kKey, 0, bytes("program"), 0755));
    // Without a mode the umask applies: 0666 becomes 0600 under 077 and 0644 under 022. The 0755
    // payload above must come out the same under both.
    ASSERT_TRUE(write_payload(dir.path(), kKey, 1, bytes("data"), std::nullopt));
    EXPECT_EQ(read_file(dir / (kKey + "_0")), "program");
    EXPECT_EQ(permission_bits(dir / (kKey + "_0")), 0755u) << "umask " << mask;
    EXPECT_EQ(permission_bits(dir / (kKey + "_1")), 0666u & ~mask);
    // Nothing else is left behind.
    EXPECT_EQ(names_in(dir.fs()), (std::vector<std::string>{kKey + "_0", kKey + "_1"}));
    // 7 is the length of "program"; any other size would give no result.
    const auto back = read_payload(dir.path(), kKey, 0, 7);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), "program");
  }
}

TEST(PayloadFilesTest, RewriteReplacesTheNameAndNeverWritesThroughAHardLink) {
  ArtifactDir dir;
  ASSERT_TRUE(write_payload(dir.path(), kKey, 0, bytes("first"), std::nullopt));
  // A build output restored by hard link shares the payload's inode.
  fs::create_hard_link(dir / (kKey + "_0"), dir / "restored.o");
  ASSERT_TRUE(write_payload(dir.path(), kKey, 0, bytes("second version"), std::nullopt));
  EXPECT_EQ(read_file(dir / (kKey + "_0")), "second version");
  // Had the rewrite gone into the existing inode, restored.o would now show the second version.
  EXPECT_EQ(read_file(dir / "restored.o"), "first");
}

TEST(PayloadFilesTest, OnlyARegularFileOfTheRecordedLengthIsRead) {
  ArtifactDir dir;
  ArtifactDir outside;
  // Five bytes, the size asked for below, so the link case fails for being a link and not for its
  // length.
  outside.write("secret", "12345");
  dir.write(kKey + "_0", "12345");
  struct Case {
    const char* what;
    std::function<void()> make;
    bool readable;
  };
  // "exact" has to come first, because it uses the file written above; the later cases start by
  // removing it.
  const Case cases[] = {
      {"exact", [] {}, true},
      {"one byte short", [&] { dir.write(kKey + "_0", "1234"); }, false},
      {"one byte long", [&] { dir.write(kKey + "_0", "123456"); }, false},
      {"symlink outside", [&] { fs::create_symlink(outside / "secret", dir / (kKey + "_0")); },
       false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((dir / (kKey + "_0")).c_str(), 0600), 0); }, false},
      {"directory", [&] { fs::create_directory(dir / (kKey + "_0")); }, false},
      {"missing", [] {}, false},
  };
  for (const Case& c : cases) {
    // remove_all also clears the directory case, and for a symbolic link it removes the link, not
    // the target.
    if (std::string_view(c.what) != "exact") fs::remove_all(dir / (kKey + "_0"));
    c.make();
    // A FIFO without a writer would block an ordinary open forever.
    EXPECT_EQ(read_payload(dir.path(), kKey, 0, 5).has_value(), c.readable) << c.what;
    EXPECT_EQ(payload_in_place(dir.path(), kKey, 0, 5), c.readable) << c.what;
  }
}

TEST(PayloadFilesTest, KeysThatLeaveTheDirectoryAreRefused) {
  ArtifactDir dir;
  fs::create_directory(dir / "sub");
  // The file that "../x" would reach from sub. It exists with exactly 3 bytes, so the read below
  // can be refused only because of its key.
  dir.write("x_0", "abc");
  EXPECT_FALSE(write_payload(dir.path().join("sub"), "../x", 0, bytes("evil"), std::nullopt));
  EXPECT_EQ(read_file(dir / "x_0"), "abc");
  EXPECT_FALSE(read_payload(dir.path().join("sub"), "../x", 0, 3));
  EXPECT_FALSE(write_payload(dir.path(), "", 0, bytes("e"), std::nullopt));
}

// The write failure is real: a file-size limit in a child process makes the write fail midway.
TEST(PayloadFilesTest, AFailedWriteLeavesNoPayloadAndNoTemporaryFile) {
  ArtifactDir dir;
  dir.write(kKey + "_0", "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when the size limit is hit; ignored, it lets the
    // write return EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Set in the child only, as the limit holds for the whole process. Of the 64 KiB payload the
    // first 4096 bytes fit and the next write fails, so the temporary is already partly filled
    // when the error comes.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = write_payload(dir.path(), kKey, 0,
                                 SharedBytes(std::vector<std::uint8_t>(64 * 1024, 7)), 0644);
    ::_exit(!r && r.error().io.is_os(EFBIG) && r.error().path == dir.path().join(kKey + "_0") ? 0
                                                                                              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / (kKey + "_0")), "old");
  // The single name shows that the child removed its temporary, and "old" that the final name was
  // not touched.
  EXPECT_EQ(names_in(dir.fs()), std::vector<std::string>{kKey + "_0"});
}

TEST(PayloadFilesTest, TemporaryNamesCarryTheirProcess) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
  };
  // The refused names each break one part of the format: a pid that is not a number, is empty or
  // exceeds 32 bits, an empty counter, or a missing or non-numeric output index. "legacy.stem_3"
  // shows that dots within the key are allowed.
  const Case cases[] = {
      {kKey + "_0.tmp.1234.0", 1234},
      {kKey + "_12.tmp.7.99", 7},
      {"legacy.stem_3.tmp.42.1", 42},
      {kKey + "_0", std::nullopt},
      {kKey + "_0.tmp.12x.0", std::nullopt},
      {kKey + "_0.tmp..0", std::nullopt},
      {kKey + "_0.tmp.1.", std::nullopt},
      {kKey + ".tmp.1.2", std::nullopt},
      {kKey + "_a.tmp.1.2", std::nullopt},
      {kKey + "_0.tmp.99999999999.2", std::nullopt},
      {".tmp.1.2", std::nullopt},
      {"x.meta", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_payload_pid(c.name), c.pid) << c.name;
}

} // namespace
} // namespace kestrum_daemon::artifacts
