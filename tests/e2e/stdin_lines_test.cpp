// Lines that read standard input: a source given as "-" or /dev/stdin (also inside a response
// file), rustc's "-", `ar -M`. The daemon's run of a line has no such input, so it runs none of
// them and says why; through kestrum-launch each gives exactly what the plain line gives, and a
// Makefile's feature probe (`$(shell printf ... | $(CC) ... -)`) sees what the compiler says.
#include <gtest/gtest.h>

#include "bounded_run.hpp"
#include "kestrum-compiler/stdin_line.hpp"
#include "test_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrum_test_client::run_bounded;
using kestrum_test_client::RunResult;
using kestrum_testing::read_file;
using kestrum_testing::write_file;

const std::string kRsp = "-x c -c - -o r.o\n";

TEST(StdinLines, TheDaemonRunsNoLineThatReadsStandardInput) {
  struct Row {
    Via via;
    std::string tool;
    std::vector<std::string> args;
    std::string output; // what the line would write; none may appear
  };
  const std::vector<Row> rows = {
      {Via::Compile, "gcc", {"-x", "c", "-c", "-", "-o", "a.o"}, "a.o"},
      {Via::Compile, "clang", {"-x", "c", "-", "-c", "-o", "b.o"}, "b.o"},
      {Via::Compile, "gcc", {"-x", "c", "-c", "/dev/stdin", "-o", "d.o"}, "d.o"},
      {Via::Compile, "gcc", {"@in.rsp"}, "r.o"},
      {Via::Compile, "gcc", {"-c", "-x", "assembler-with-cpp", "-o", "/dev/null", "-"}, ""},
      {Via::Compile,
       "rustc",
       {"--crate-type", "lib", "--crate-name", "s", "-o", "libs.rlib", "-"},
       "libs.rlib"},
      {Via::Link, "gcc", {"-x", "c", "-", "-o", "app"}, "app"},
      {Via::Link, "gcc", {"-E", "-x", "c", "-"}, ""},
      {Via::Link, "ar", {"-M"}, ""},
  };
  TempHome home;
  const fs::path dir = home.root() / "work";
  fs::create_directories(dir);
  write_file(dir / "in.rsp", kRsp);
  TestDaemon daemon(home, dir);
  daemon.start();
  for (const Row& row : rows) {
    std::string line = row.tool;
    for (const auto& a : row.args) line += " " + a;
    SCOPED_TRACE(line);
    const ToolOutcome got = daemon.run(row.via, row.tool, row.args, dir,
                                       {{"PATH", "/usr/bin:/bin"}, {"HOME", home.home().native()}});
    EXPECT_NE(got.error.find(kestrum_compiler::stdin_line::kNotRunHere), std::string::npos)
        << "ran with exit code " << got.exit_code << ": " << got.err << got.error;
    if (!row.output.empty()) {
      EXPECT_FALSE(fs::exists(dir / row.output));
    }
  }
  daemon.stop();
}

// Each line as a shell runs it, its input on a pipe: plainly, then with kestrum-launch in front
// of its tool and the real daemon running. Exit code, both streams and the file it writes agree.
TEST(StdinLines, ThroughTheLauncherEachGivesThePlainResult) {
  struct Row {
    std::string input;   // printf's format
    std::string tool;    // run as "$T", plain or through the launcher
    std::string rest;    // the line after the tool, and what follows it in the shell
    std::string written; // the file it writes, compared byte for byte
  };
  const std::vector<Row> rows = {
      {"int from_stdin = 3;\\n", "gcc", "-x c -c - -o a.o", "a.o"},
      {"int from_stdin = 4;\\n", "clang", "-x c - -c -o b.o", "b.o"},
      {"int from_rsp = 5;\\n", "gcc", "@in.rsp", "r.o"},
      {"int via_dev = 6;\\n", "gcc", "-x c -c /dev/stdin -o d.o", "d.o"},
      {"int main(void) { return 7; }\\n", "gcc", "-x c - -o app && ./app; echo status=$?", "app"},
      {"#define X 42\\nint v = X;\\n", "gcc", "-E -P -x c -", ""},
      {"bad insn\\n", "gcc", "-c -x assembler-with-cpp -o /dev/null -", ""},
      {"nop\\n", "gcc", "-c -x assembler-with-cpp -o /dev/null -", ""},
      {"pub fn f() -> u32 { 3 }\\n", "rustc",
       "--crate-type lib --crate-name s --emit=link -o libs.rlib -", "libs.rlib"},
  };
  TempHome home;
  const fs::path dir = home.root() / "work";
  fs::create_directories(dir);
  write_file(dir / "in.rsp", kRsp);
  DaemonProcess daemon(home, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  const std::vector<std::string> env = home.environment();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.rest);
    auto run = [&](const std::string& tool) {
      if (!row.written.empty()) fs::remove(dir / row.written);
      const std::string line = "printf '" + row.input + "' | " + tool + " " + row.rest;
      RunResult r = run_bounded({{"sh", "-c", line}, env, dir.native(), 120s});
      std::string written;
      if (!row.written.empty() && fs::exists(dir / row.written))
        written = read_file(dir / row.written);
      return std::make_pair(r, written);
    };
    const auto [plain, plain_file] = run(row.tool);
    const auto [launched, launched_file] = run(std::string(KESTRUM_LAUNCH_EXE) + " " + row.tool);
    EXPECT_EQ(launched.status, plain.status) << launched.err;
    EXPECT_EQ(launched.out, plain.out);
    EXPECT_EQ(launched.err, plain.err);
    EXPECT_EQ(launched_file, plain_file);
    if (!row.written.empty()) {
      EXPECT_FALSE(plain_file.empty()) << "the plain line wrote nothing";
    }
  }
  EXPECT_EQ(daemon.count_lines("received request"), 0u) << daemon.log_text();
}

// A Makefile's feature probes through CC="kestrum-launch gcc": an assembler that refuses the
// instruction, one that takes it, and an option gcc does not know.
TEST(StdinLines, AMakefileProbeSeesWhatTheCompilerSays) {
  TempHome home;
  const fs::path dir = home.root() / "probe";
  fs::create_directories(dir);
  write_file(dir / "Makefile",
             "probe = $(shell printf '$(1)\\n' | $(CC) $(2) -o /dev/null - 2>/dev/null && echo "
             "yes || echo no)\n"
             "BAD := $(call probe,bad insn,-c -x assembler-with-cpp)\n"
             "GOOD := $(call probe,nop,-c -x assembler-with-cpp)\n"
             "FLAG := $(call probe,int x;,-Werror -fno-such-flag -x c -c)\n"
             "all:\n"
             "\t@echo bad=$(BAD) good=$(GOOD) flag=$(FLAG)\n");
  DaemonProcess daemon(home, StartOptions{{"--foreground"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  const std::vector<std::string> env = home.environment();
  const RunResult plain = run_bounded({{"make", "-s", "CC=gcc"}, env, dir.native(), 120s});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.out, "bad=no good=yes flag=no\n");
  const RunResult launched = run_bounded(
      {{"make", "-s", "CC=" + std::string(KESTRUM_LAUNCH_EXE) + " gcc"}, env, dir.native(), 120s});
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, plain.out);
}

} // namespace
} // namespace e2e
