// Response files that are not what they seem from the process that reads them: names of the
// reader's own descriptors, and pipes another process is about to write.
#include "kestrum-compiler/response_expand.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "kestrum-compiler/tool_probe.hpp"

#include "testing/temp_dir.hpp"

namespace kestrum_compiler::response_file {
namespace {

using kestrum_testing::TempDir;
using Strings = std::vector<std::string>;

// "/dev/fd/N" names descriptor N of whoever opens it. The client's compiler would read its own
// descriptor (a shell's "@<(...)" is one); read here, it would be this process's descriptor N,
// some unrelated file. Such a name is not expanded, so that the compiler reads it itself.
TEST(ReadResponseFileBreak, DescriptorNamesAreNotReadAsTheReadersOwn) {
  TempDir dir;
  const std::string own = dir.write("daemon-own.txt", "-DTHE_READERS_OWN_FILE");
  const int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  const std::string names[] = {
      "/dev/fd/" + n, "/proc/self/fd/" + n,        "/dev//fd/" + n,      "/dev/./fd/" + n,
      "/dev/stdin",   "/proc/thread-self/fd/" + n, "/proc/self/environ",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto read = read_response_file(name);
    ASSERT_FALSE(read.has_value()) << read->text;
    EXPECT_EQ(read.error().message(),
              "failed to read response file '" + kestrum_core::normalize(name) +
                  "': names a file descriptor of the process that opens it");
    // The same name nested in a file of the client's is refused as well.
    dir.write("top.rsp", "-DA @" + name);
    EXPECT_FALSE(
        expand_response_file("top.rsp", dir.path().string(), Syntax::Quoted, read_response_file)
            .has_value());
  }
  ::close(fd);
}

// A named pipe as a response file: another process is blocked opening it for writing, to hand
// the compiler its arguments. Opening it here, even without reading, would release that writer
// into a pipe that is closed at once (it dies of the broken pipe, and the compiler then waits
// for a writer forever). Anything but a regular file is refused without being opened.
TEST(ReadResponseFileBreak, NonRegularFilesAreNeverOpened) {
  TempDir dir;
  const std::string fifo = (dir.path() / "args.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "args.dir");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir.path() / "args.dir").c_str(), IN_OPEN), 0);

  for (const char* name : {"args.fifo", "args.dir"}) {
    SCOPED_TRACE(name);
    const auto read = read_response_file((dir.path() / name).string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "failed to read response file '" +
                                          (dir.path() / name).string() + "': not a regular file");
  }

  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  EXPECT_EQ(got, -1) << "the response file was opened";
  ::close(watch);
}

// A response file far larger than any expansion may be (a sparse file here, or a binary named
// by mistake) is refused from its size, not read whole into memory first. Only NUL bytes are in
// it, which name no argument: read whole it would expand to nothing.
TEST(ReadResponseFileBreak, AFileBeyondTheLimitIsNotRead) {
  TempDir dir;
  const std::string big = dir.write("big.rsp");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxResponseFileBytes + 1)), 0);
  const auto read = read_response_file(big);
  ASSERT_FALSE(read.has_value()) << read->text.size();
  EXPECT_EQ(read.error().message(),
            "failed to read response file '" + big + "': larger than 67108864 bytes");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxResponseFileBytes)), 0);
  EXPECT_TRUE(read_response_file(big).has_value());
}

// clang in its cl mode (clang-cl, "--driver-mode=cl") or told "--rsp-quoting=windows" reads a
// backslash as a literal character: "-DA=a\b" defines A as a\b, where the quoted syntax reads ab.
// The expansion must either read what the real compiler reads or not expand at all.
TEST(ExpandResponseFileBreak, ReadsWhatClangReadsInEveryQuotingMode) {
  struct Case {
    const char* program;
    CompilerFamily family;
    Strings options;
  };
  const Case cases[] = {
      {"clang", CompilerFamily::Clang, {}},
      {"clang", CompilerFamily::Clang, {"--rsp-quoting=windows"}},
      {"clang", CompilerFamily::Clang, {"--driver-mode=cl"}},
      {"clang-cl-14", CompilerFamily::Msvc, {}},
      {"clang-cl-14", CompilerFamily::Msvc, {"--rsp-quoting=posix"}},
  };
  TempDir dir;
  dir.write("flags.rsp", "-DA=a\\b");
  dir.write("a.c", "int a;\n");
  int compared = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.program, fmt::join(c.options, " ")));
    ASSERT_EQ(detect_family(c.program), c.family);
    Strings args = c.options;
    args.insert(args.end(), {"-###", "-E", "@flags.rsp", "a.c"});
    const auto run = run_probe(c.program, args, dir.path().string(), nullptr);
    if (!run || run->exit_code != 0) continue; // this clang is not installed
    const bool literal = run->output.find("\"A=a\\\\b\"") != std::string::npos;
    ASSERT_TRUE(literal || run->output.find("\"A=ab\"") != std::string::npos) << run->output;
    const auto ours =
        expand_response_file("flags.rsp", dir.path().string(),
                             syntax_for_line(c.family, c.program, c.options), read_response_file);
    if (ours) {
      EXPECT_EQ(*ours, Strings{literal ? "-DA=a\\b" : "-DA=ab"});
    } else {
      EXPECT_TRUE(literal) << ours.error().message();
    }
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "clang not installed";
}

} // namespace
} // namespace kestrum_compiler::response_file
