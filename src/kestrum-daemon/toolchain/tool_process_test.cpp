/*
 * Runs real child processes and checks what is reported of them: exit code, captured output,
 * working directory, environment and the fate of a response file. The fixture starts the coroutine
 * `run_tool` on its runtime and waits for the future, while part of the last test calls
 * `run_tool_here`, which hands its result back directly. Either way, a tool that cannot be started
 * gives an error instead of a `ToolRun`. The first test starts nothing and checks `named_outputs`
 * alone.
 */
#include "kestrum-daemon/toolchain/tool_process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using Result = std::expected<ToolRun, platform::IoError>;

class ToolProcessTest : public ::testing::Test {
protected:
  Result run(platform::ProcessSpec spec, ToolKind kind) {
    // `get()` blocks the test thread, so the executor must be driven by another thread. An
    // exception leaving the coroutine is rethrown here.
    return asio::co_spawn(rt_.executor(), run_tool(std::move(spec), kind), asio::use_future).get();
  }
  platform::Runtime rt_{1};
};

TEST(NamedOutputs, TheFilesALineNamesAsItsOutputs) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(named_outputs(Args{"-c", "a.c", "-o", "a.o", "-MD", "-MF", "a.d"}),
            (Args{"a.o", "a.d"}));
  EXPECT_EQ(named_outputs(Args{"-oa.o", "-MFa.d", "--output=b", "--output", "c"}),
            (Args{"a.o", "a.d", "b", "c"}));
  // None of these names an output: "rcs" has no dash, "--output-sync" only shares its beginning
  // with "--output", and the closing "-o" has no operand.
  EXPECT_EQ(named_outputs(Args{"rcs", "lib.a", "a.o", "--output-sync", "-o"}), Args{});
}

TEST_F(ToolProcessTest, ExitCodesOfCompilersAndLinkers) {
  struct Case {
    const char* script;
    ToolKind kind;
    int exit_code;
  };
  // A shell that kills itself leaves no exit status to pass on, so a number takes its place: -1
  // for a compiler, 1 for a linker. Ordinary codes such as 4 pass unchanged.
  for (const Case& c :
       {Case{"exit 0", ToolKind::Compiler, 0}, Case{"exit 4", ToolKind::Linker, 4},
        Case{"kill -9 $$", ToolKind::Compiler, -1}, Case{"kill -9 $$", ToolKind::Linker, 1},
        Case{"kill -TERM $$", ToolKind::Compiler, -1}}) {
    Result r = run(tool_spec("/bin/sh", {"-c", c.script}, "/", std::nullopt), c.kind);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
  }
}

TEST_F(ToolProcessTest, RunsInTheRequestsDirectoryWithExactlyTheClientsEnvironment) {
  Result r = run(tool_spec("sh", {"-c", "pwd; env | sort; echo oops >&2"}, "/tmp",
                           ClientEnv{{{"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"A", "2"}}}),
                 ToolKind::Compiler);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_bytes.substr(0, 5), "/tmp\n");
  // Of two entries with one name the later wins.
  EXPECT_NE(r->stdout_bytes.find("A=2\n"), std::string::npos);
  EXPECT_EQ(r->stdout_bytes.find("A=1"), std::string::npos);
  EXPECT_EQ(r->stdout_bytes.find("HOME="), std::string::npos);
  EXPECT_EQ(r->stderr_bytes, "oops\n");
  // Without a client environment the daemon's own is inherited.
  Result inherited =
      run(tool_spec("/bin/sh", {"-c", "echo $HOME"}, "/", std::nullopt), ToolKind::Compiler);
  ASSERT_TRUE(inherited);
  // An unset HOME makes `echo` print an empty line, so the expected text is then a lone newline.
  EXPECT_EQ(inherited->stdout_bytes, std::string(::getenv("HOME") ? ::getenv("HOME") : "") + "\n");
  EXPECT_FALSE(run(tool_spec("/no/such/cc", {}, "/", std::nullopt), ToolKind::Compiler));
}

// A real compiler handed its line in a response file: the file is its only argument, every
// argument arrives whole (spaces, quotes and backslashes in a macro and a file name), and the file
// is gone once the run is over, also when the tool could not be started.
TEST_F(ToolProcessTest, ARunGivenAResponseFilePassesItAloneAndRemovesIt) {
  const kestrum_testing::TempDir dir("kestrum-tool-rsp");
  dir.write("my src.c", "VALUE\n");
  // As text this is a C string literal with escapes, followed by 'x': valid tokens, so the
  // preprocessor prints them back unchanged for VALUE.
  const std::string value = "\"say \\\"hi\\\" to C:\\\\dir\" 'x'";
  const std::vector<std::string> line = {"-E", "-P", "-DVALUE=" + value, "my src.c"};
  auto file = TempResponseFile::write(line, dir.path().native());
  ASSERT_TRUE(file) << file.error().message();
  // Copied now because `file` is moved into the run below.
  const std::string path = file->path();
  auto result = asio::co_spawn(rt_.executor(),
                               run_tool(tool_spec("gcc", {}, dir.path().native(), std::nullopt),
                                        std::move(*file), ToolKind::Compiler),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes;
  EXPECT_EQ(result->stdout_bytes, value + "\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  // The tool sees one argument, the file's "@" name.
  auto echoed = TempResponseFile::write(line, dir.path().native());
  ASSERT_TRUE(echoed);
  const std::string at = echoed->at_arg();
  auto shown = run_tool_here(tool_spec("/bin/echo", {}, "/", std::nullopt), std::move(*echoed),
                             ToolKind::Compiler);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->stdout_bytes, at + "\n");

  auto unused = TempResponseFile::write(line, dir.path().native());
  ASSERT_TRUE(unused);
  const std::string unused_path = unused->path();
  EXPECT_FALSE(run_tool_here(tool_spec("/no/such/cc", {}, "/", std::nullopt), std::move(*unused),
                             ToolKind::Compiler));
  EXPECT_FALSE(std::filesystem::exists(unused_path));
}

} // namespace
} // namespace kestrum_daemon::toolchain
