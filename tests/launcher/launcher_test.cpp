// kestrum-launch as a build tool calls it: which request a command line becomes, what it carries,
// how a reply is played back, that a daemon which cannot answer leaves the line to run here as
// the plain build runs it, and its own misuse.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bounded_run.hpp"
#include "fake_daemon.hpp"
#include "kestrum-launch/launch.hpp"

namespace launcher_test {
namespace {

// A file that cannot be opened reads as "", so two missing outputs compare equal; the exit codes
// have to tell a failed run apart.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one run of the launcher left behind: its exit code and streams, and whether a tool did real
// work in the directory.
struct Launched {
  RunResult run;
  bool tool_ran = false; // the output the command line names was written
};

// Runs the launcher with `command` behind it, in a work directory under the test home that holds a
// source and a response file. An empty `command` runs the launcher with no arguments. The caller
// sets up the fake daemon beforehand, as the run has ended when this returns.
Launched launch_in(const TempHome& home, std::vector<std::string> command) {
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  std::ofstream(work / "a.c") << "int a(void) { return 1; }\n";
  // The quotes around -c belong to the response file's syntax: the launcher has to strip them to
  // see that the line is a compile.
  std::ofstream(work / "compile.rsp") << "-O2 '-c' a.c\n";
  command.insert(command.begin(), KESTRUM_LAUNCH_EXE);
  std::vector<std::string> env = home.environment();
  // One variable beyond the test home's own, so that a test can look for it in the request and
  // count it.
  env.push_back("KESTRUM_TEST_MARK=launcher");
  Launched l;
  l.run = run_bounded({command, env, work.native(), 60s});
  // The outputs these tests name or imply: an object, an archive and a linked program. The fake
  // writes none of them, so finding one means that a tool ran here.
  l.tool_ran = fs::exists(work / "a.o") || fs::exists(work / "liba.a") || fs::exists(work / "a");
  return l;
}

// The fake answers at once with an empty success, so no tool is needed for the result; the test
// then reads the request that the fake recorded and compares it field by field with the command
// line.
TEST(Launcher, CompileAndLinkLinesBecomeTheirRequestsWithEverythingTheDaemonNeeds) {
  struct Row {
    std::vector<std::string> command;
    // True when the line must arrive as CompileEphemeral, false when it must arrive as
    // LinkEphemeral.
    bool compile;
  };
  const Row rows[] = {
      {{"gcc", "-c", "a.c", "-o", "a.o"}, true},
      {{"/usr/bin/clang", "-O2", "/c", "a.c"}, true},
      {{"rustc", "--crate-type", "lib", "a.rs"}, true},
      {{"g++", "a.o", "-o", "a"}, false},
      {{"ar", "rcs", "liba.a", "a.o"}, false},
      {{"ld", "-o", "a", "a.o"}, false},
      {{"gcc", "-cc", "a.c"}, false},               // only "-c" itself asks for a compile
      {{"gcc", "@compile.rsp", "-o", "a.o"}, true}, // "-c" in its response file
      {{"gcc", "@missing.rsp", "-o", "a.o"}, false},
  };
  // A new home and fake for each row keep the recorded requests to that row's own.
  for (const auto& row : rows) {
    TempHome home;
    // Link rows get a compile result too, and the launcher is still expected to end with its exit
    // code 0.
    FakeDaemon fake(home, compile_result(0, "", ""));
    const Launched l = launch_in(home, row.command);
    EXPECT_EQ(l.run.status, 0) << l.run.err;
    const auto reqs = fake.requests();
    // Has to stop the test when it fails, since reqs[0] is read below.
    ASSERT_EQ(reqs.size(), 1u) << row.command[0];
    const std::string cwd = (home.root() / "work").native();
    // The tool travels in a field of its own, so the arguments start at the second word. A
    // response file stays as written: for "@compile.rsp" the request holds that word, not the
    // options inside the file.
    const std::vector<std::string> args(row.command.begin() + 1, row.command.end());
    const kestrum_protocol::Env* env = nullptr;
    if (row.compile) {
      const auto* c = reqs[0].get_if<Request::CompileEphemeral>();
      ASSERT_NE(c, nullptr) << row.command[0] << " " << row.command[1];
      EXPECT_EQ(c->compiler.path(), row.command[0]) << "the tool as given, resolved by the daemon";
      EXPECT_EQ(c->args, args) << "nothing added: standard error is no terminal";
      EXPECT_EQ(c->cwd.path(), cwd);
      EXPECT_EQ(c->working_dir.path(), cwd);
      // The launcher's pid is not known here, so the check asks for no more than a value that was
      // filled in.
      EXPECT_GT(c->client_pid, 0u);
      env = &c->env;
    } else {
      const auto* k = reqs[0].get_if<Request::LinkEphemeral>();
      ASSERT_NE(k, nullptr) << row.command[0] << " " << row.command[1];
      EXPECT_EQ(k->tool.path(), row.command[0]);
      EXPECT_EQ(k->args, args);
      EXPECT_EQ(k->cwd.path(), cwd);
      EXPECT_GT(k->client_pid, 0u);
      env = &k->env;
    }
    // The environment is optional in the request; it must be present before the double dereference
    // below, first of the pointer and then of the optional.
    ASSERT_TRUE(env->has_value());
    const auto& pairs = **env;
    // The one extra is KESTRUM_TEST_MARK, which launch_in adds to the home's variables.
    EXPECT_EQ(pairs.size(), home.environment().size() + 1) << "the whole environment";
    EXPECT_NE(std::ranges::find(
                  pairs, std::pair<std::string, std::string>{"KESTRUM_TEST_MARK", "launcher"}),
              pairs.end());
  }
}

// A tool named by a relative path goes to the daemon joined to the working directory, as the
// shell would start it ("./gcc" is no name to look up along PATH); an archiver line that reads
// its script from standard input never goes to the daemon, whose run has none.
TEST(Launcher, ARelativeToolIsSentAsTheFileTheShellStartsAndAScriptLineRunsHere) {
  // Both spellings name the same file. The second also shows that the path is normalized:
  // "sub/../cc-here" must arrive as work/cc-here, with no ".." left in it.
  for (const std::string given : {"./cc-here", "sub/../cc-here"}) {
    TempHome home;
    FakeDaemon fake(home, compile_result(0, "", ""));
    const fs::path work = home.root() / "work";
    // "sub" has to exist, or the system could not follow "sub/.." to the script.
    fs::create_directories(work / "sub");
    std::ofstream(work / "cc-here") << "#!/bin/sh\nexit 0\n";
    // Without the execute permission the launcher would report the tool as one that cannot start
    // and send nothing.
    fs::permissions(work / "cc-here", fs::perms::owner_all);
    const Launched l = launch_in(home, {given, "-c", "a.c", "-o", "a.o"});
    EXPECT_EQ(l.run.status, 0) << l.run.err;
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << given;
    const auto* c = reqs[0].get_if<Request::CompileEphemeral>();
    ASSERT_NE(c, nullptr) << given;
    EXPECT_EQ(c->compiler.path(), (work / "cc-here").native()) << given;
  }
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"ar", "-M"}, std::vector<std::string>{"llvm-ar", "-M"}}) {
    // llvm-ar is optional on the machine and its row is skipped without it; ar is required.
    if (line[0] == "llvm-ar" && std::system("command -v llvm-ar > /dev/null") != 0) continue;
    TempHome home;
    // A daemon is listening and ready to answer, so an empty request list shows a choice of the
    // launcher and not a failed connection.
    FakeDaemon fake(home, compile_result(0, "", ""));
    const Launched l = launch_in(home, line);
    EXPECT_EQ(l.run.status, 0) << line[0] << ": " << l.run.err;
    EXPECT_TRUE(fake.requests().empty()) << line[0] << ": the daemon was asked";
  }
}

// A build that puts the launcher in front of its tools twice ("kestrum-launch kestrum-launch
// gcc", a recursive make adding it to a CC that has it) sends the line once, as the tool's.
TEST(Launcher, ALauncherInFrontOfItselfSendsTheLineOnce) {
  // launch_in puts one launcher in front and the command brings the second.
  TempHome home;
  FakeDaemon fake(home, compile_result(0, "", ""));
  const Launched l = launch_in(home, {KESTRUM_LAUNCH_EXE, "gcc", "-c", "a.c", "-o", "a.o"});
  EXPECT_EQ(l.run.status, 0) << l.run.err;
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u) << l.run.err;
  const auto* c = reqs[0].get_if<Request::CompileEphemeral>();
  ASSERT_NE(c, nullptr);
  // The last path component is enough to tell the two cases apart: had the second launcher been
  // taken for the tool, its own name would stand here.
  EXPECT_EQ(fs::path(c->compiler.path()).filename(), "gcc");
}

// Each row pairs a reply with the exit code and the exact bytes the launcher must then produce.
// The command line is the same compile throughout, also for the link replies, so the differences
// come from the reply alone.
TEST(Launcher, ARepliedResultIsPlayedBackExactly) {
  struct Row {
    Response reply;
    int status;
    std::string out, err;
  };
  // Builds a successful link reply with fixed output and messages; the optional warning is all
  // that varies.
  const auto link = [](std::optional<std::string> warning) {
    return Response{Response::LinkResult{0, platform::SharedBytes::copy_of(std::string("linked\n")),
                                         platform::SharedBytes::copy_of(std::string("ld: note\n")),
                                         false, std::move(warning)}};
  };
  // The length 22 counts 18 bytes of message, the NUL and "bin"; without it the string would end
  // at the NUL and the row would not show that binary output survives. A tool's own 125 stays 125,
  // though the launcher uses that code for itself. Both -1 and 300 become 255, where plain
  // wrapping would turn 300 into 44.
  const Row rows[] = {
      {compile_result(0, "", ""), 0, "", ""},
      {compile_result(0, "out\n", std::string("a.c:1: warning: x\n\0bin", 22)), 0, "out\n",
       std::string("a.c:1: warning: x\n\0bin", 22)},
      {compile_result(1, "", "a.c:1: error: y\n"), 1, "", "a.c:1: error: y\n"},
      {compile_result(125, "", ""), 125, "", ""},
      {compile_result(-1, "", "killed\n"), 255, "", "killed\n"},
      {compile_result(300, "", ""), 255, "", ""},
      {link(std::nullopt), 0, "linked\n", "ld: note\n"},
      // The warning a link reply carries follows the tool's own messages.
      {link("a warning kept by the daemon"), 0, "linked\n",
       "ld: note\nkestrum-launch: warning: a warning kept by the daemon\n"},
  };
  for (const auto& row : rows) {
    TempHome home;
    FakeDaemon fake(home, row.reply);
    const Launched l = launch_in(home, {"gcc", "-c", "a.c", "-o", "a.o"});
    EXPECT_EQ(l.run.status, row.status);
    EXPECT_EQ(l.run.out, row.out);
    EXPECT_EQ(l.run.err, row.err);
    // The result came from the reply: the compile named a.o, and no a.o was made.
    EXPECT_FALSE(l.tool_ran);
  }
}

// A frame around a hand-written payload.
FakeDaemon::Bytes raw_frame(std::vector<std::uint8_t> payload, std::uint32_t version = 6) {
  FakeDaemon::Bytes out;
  // The length counts the four version bytes and the payload, but not its own four bytes.
  const auto len = static_cast<std::uint32_t>(payload.size() + 4);
  // Both numbers go lowest byte first. Payload {1, 0, 0, 0} with version 5 gives 8, 0, 0, 0, then
  // 5, 0, 0, 0, then the payload.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A socket file nobody listens at: what a daemon killed with SIGKILL leaves behind.
void leave_stale_socket(const TempHome& home) {
  // Closing a listening Unix socket does not remove its file. A later connect therefore finds the
  // path and is refused, where a missing path would give "No such file or directory".
  const int fd = listen_at(home.endpoint());
  // A failed ASSERT leaves this helper alone; the calling test goes on.
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// The cache never fails a build: whatever keeps the daemon from answering, the line runs here as
// the plain build runs it (same output, object and exit code), after one line that says why.
TEST(Launcher, WhenTheDaemonCannotAnswerTheLineRunsHereAsThePlainBuildRuns) {
  // None leaves the endpoint without a file, Stale leaves a dead socket there, and Reply starts a
  // fake that sends the row's bytes.
  enum class Fake { None, Stale, Reply };
  const std::vector<std::string> warns = {"gcc", "-Wall", "-c", "w.c", "-o", "w.o"};
  const std::vector<std::string> fails = {"gcc", "-c", "bad.c", "-o", "bad.o"};
  const std::vector<std::string> archive = {"ar", "rcs", "libw.a", "w0.o"};
  struct Row {
    const char* what;
    Fake fake;
    // Raw bytes rather than a Response, so that a row can send a cut or malformed frame; empty
    // means that the connection closes with nothing sent.
    FakeDaemon::Bytes reply;
    std::vector<std::string> line;
    std::string note; // after "kestrum-launch: ", with "{ep}" for the endpoint
  };
  // The reply cut short announces 9 bytes, 4 of version and 5 of payload, but brings a single
  // payload byte. The unreadable one is a complete frame whose payload does not decode, so the two
  // must give different notes. The failing compiles show that the tool's own error code comes
  // through, not a code of the launcher.
  const Row rows[] = {
      {"no daemon",
       Fake::None,
       {},
       warns,
       "the daemon was not reached at {ep} (No such file or directory); running gcc without the "
       "cache\n"},
      {"no daemon, failing compile",
       Fake::None,
       {},
       fails,
       "the daemon was not reached at {ep} (No such file or directory); running gcc without the "
       "cache\n"},
      {"a socket nobody listens at",
       Fake::Stale,
       {},
       warns,
       "the daemon was not reached at {ep} (Connection refused); running gcc without the "
       "cache\n"},
      {"closed without a reply",
       Fake::Reply,
       {},
       warns,
       "the daemon at {ep} gave no reply (the connection ended before a reply); running gcc "
       "without the cache\n"},
      {"closed inside the reply",
       Fake::Reply,
       {9, 0, 0, 0, 6, 0, 0, 0, 1},
       warns,
       "the daemon at {ep} gave no reply (the connection ended inside the reply); running gcc "
       "without the cache\n"},
      {"stopping", Fake::Reply, frame(Response{Response::ShuttingDown{}}), warns,
       "the daemon at {ep} is stopping; running gcc without the cache\n"},
      {"Error reply", Fake::Reply, frame(Response{Response::Error{"the cache is broken"}}), fails,
       "the daemon at {ep} could not run this line (the cache is broken); running gcc without "
       "the cache\n"},
      {"Error reply to a link", Fake::Reply, frame(Response{Response::Error{"no link today"}}),
       archive,
       "the daemon at {ep} could not run this line (no link today); running ar without the "
       "cache\n"},
      {"a reply of another kind", Fake::Reply, frame(Response{Response::Pong{}}), warns,
       "the daemon at {ep} sent reply variant 0 instead of a result; running gcc without the "
       "cache\n"},
      {"another protocol version", Fake::Reply, raw_frame({1, 0, 0, 0}, 5), warns,
       "the daemon at {ep} sent a reply in protocol version 5, not 6 instead of a result; "
       "running gcc without the cache\n"},
      {"a reply that cannot be read", Fake::Reply, raw_frame({6, 0, 0, 0, 1}), warns,
       "the daemon at {ep} sent a reply this launcher cannot read; running gcc without the "
       "cache\n"},
  };
  for (const Row& row : rows) {
    TempHome home;
    const fs::path dir = home.root() / "w";
    fs::create_directories(dir);
    std::ofstream(dir / "w.c") << "int f(void) { int unused; return 0; }\n";
    std::ofstream(dir / "bad.c") << "int f(void) { return missing; }\n";
    // The archive row needs an object to put in; it is built here without the launcher.
    const RunResult made =
        run_bounded({{"gcc", "-c", "w.c", "-o", "w0.o"}, home.environment(), dir.native(), 60s});
    ASSERT_EQ(made.status, 0) << made.err;
    // For ar the output is the third word, libw.a; the compile lines end with theirs.
    const std::string output = row.line[row.line[0] == "ar" ? 2 : row.line.size() - 1];

    // The plain run gives the reference. Its output is read and then removed, so that a file found
    // later can only be the launcher's work and ar starts from no archive again. A failing compile
    // leaves no file, and both sides then read as "".
    const RunResult plain = run_bounded({row.line, home.environment(), dir.native(), 60s});
    const std::string plain_output = read_file(dir / output);
    fs::remove(dir / output);

    // Set up after the plain run and before the launcher starts; a fake lives to the end of the
    // row, so its requests can still be read below.
    std::optional<FakeDaemon> fake;
    if (row.fake == Fake::Stale) leave_stale_socket(home);
    if (row.fake == Fake::Reply) fake.emplace(home, row.reply);
    std::vector<std::string> line = row.line;
    line.insert(line.begin(), KESTRUM_LAUNCH_EXE);
    const RunResult launched = run_bounded({line, home.environment(), dir.native(), 60s});

    std::string note = "kestrum-launch: " + row.note;
    // Each note has to contain "{ep}": replace throws when find returns npos.
    note.replace(note.find("{ep}"), 4, home.endpoint());
    EXPECT_EQ(launched.status, plain.status) << row.what;
    EXPECT_EQ(launched.out, plain.out) << row.what;
    // The order matters too: the note comes first, then the tool's messages unchanged.
    EXPECT_EQ(launched.err, note + plain.err) << row.what;
    EXPECT_EQ(read_file(dir / output), plain_output) << row.what;
    // Guards the comparison above, which would prove little if the unused variable drew no
    // warning.
    if (row.line == warns) {
      EXPECT_FALSE(plain.err.empty()) << "the line has messages to pass on";
    }
    if (fake) {
      // Exactly one request: a lost or bad reply is not followed by a second try.
      EXPECT_EQ(fake->requests().size(), 1u) << row.what << ": the daemon was asked first";
    }
  }
}

// The fake would answer any request with success, so exit code 125 and an empty request list
// together show that the launcher stopped before asking.
TEST(Launcher, ItsOwnMisuseEndsWith125WithoutRunningAnything) {
  const std::string usage = "usage: kestrum-launch TOOL [ARGUMENT...]\n";
  // A dash word in the tool's place is read as an option of the launcher, even when a complete gcc
  // line follows it. With no words at all the usage text stands alone, without an error line.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{}, usage},
      {{"-x", "gcc", "-c", "a.c", "-o", "a.o"}, "kestrum-launch: unknown option -x\n" + usage},
      {{"--frobnicate"}, "kestrum-launch: unknown option --frobnicate\n" + usage},
  };
  for (const auto& [command, err] : rows) {
    TempHome home;
    FakeDaemon fake(home, compile_result(0, "", ""));
    const Launched l = launch_in(home, command);
    EXPECT_EQ(l.run.status, kestrum_launch::kLaunchFailure);
    EXPECT_EQ(l.run.err, err);
    EXPECT_EQ(l.run.out, "");
    EXPECT_FALSE(l.tool_ran);
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The version is checked against what the daemon program prints, so no number has to be kept in
// the test.
TEST(Launcher, HelpAndVersionAnswerOnStandardOutput) {
  TempHome home;
  const Launched help = launch_in(home, {"--help"});
  EXPECT_EQ(help.run.status, 0);
  EXPECT_EQ(help.run.err, "");
  EXPECT_TRUE(help.run.out.starts_with("usage: kestrum-launch TOOL [ARGUMENT...]\n"))
      << help.run.out;
  for (const char* part :
       {"CC=\"kestrum-launch gcc\"", "RUSTC_WRAPPER=kestrum-launch", "kestrum-daemon --foreground"})
    EXPECT_NE(help.run.out.find(part), std::string::npos) << part;
  // The help names the endpoint that this environment leads to, here the test home's.
  EXPECT_NE(help.run.out.find(home.endpoint()), std::string::npos) << "where it looks";

  const Launched version = launch_in(home, {"--version"});
  EXPECT_EQ(version.run.status, 0);
  const auto [status, daemon] = run_to_end(home, {"--version"});
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(daemon.starts_with("kestrum-daemon ")) << daemon;
  // "kestrum-daemon " is 15 characters long, so the number starts at index 15 and runs to the next
  // space or newline. If that stands at index 18, substr takes 18 - 15 = 3 characters.
  const std::string number = daemon.substr(15, daemon.find_first_of("\n ", 15) - 15);
  EXPECT_EQ(version.run.out, "kestrum-launch " + number + "\n") << "one version for the product";
}

// A tool that cannot be started is reported as a shell reports it, before any daemon is asked.
TEST(Launcher, AToolThatCannotStartIsReportedAsAShellReportsIt) {
  // One home and one fake serve all rows, so the check after the loop covers every run.
  TempHome home;
  FakeDaemon fake(home, compile_result(0, "", ""));
  const fs::path plain_file = home.root() / "not-runnable";
  // A new file gets no execute permission, which makes this a tool that exists but cannot be
  // started: 126, not 127.
  std::ofstream(plain_file) << "#!/bin/sh\n";
  // The second row repeats the first with an argument that is not UTF-8. Such a line takes the
  // path without the daemon, and the message must still be the same.
  const std::tuple<std::vector<std::string>, int, std::string> rows[] = {
      {{"kestrum-no-such-tool", "-c", "a.c"},
       127,
       "kestrum-launch: kestrum-no-such-tool: command not found\n"},
      {{"kestrum-no-such-tool", "-c", "a\xff.c"},
       127,
       "kestrum-launch: kestrum-no-such-tool: command not found\n"},
      {{"/nonexistent/gcc", "-c", "a.c"},
       127,
       "kestrum-launch: /nonexistent/gcc: No such file or directory\n"},
      {{plain_file.native(), "-c", "a.c"},
       126,
       "kestrum-launch: " + plain_file.native() + ": Permission denied\n"},
  };
  for (const auto& [command, status, err] : rows) {
    const Launched l = launch_in(home, command);
    EXPECT_EQ(l.run.status, status) << command[0];
    EXPECT_EQ(l.run.out, "");
    EXPECT_EQ(l.run.err, err);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A line no request can carry (the wire holds UTF-8 text only) runs as the plain tool would run
// it, in the same directory with the same environment, and ends as it ends: the daemon is never
// asked, and the output, the object and the exit code are those of the plain run.
TEST(Launcher, ALineThatIsNotUtf8RunsAsThePlainToolRunsIt) {
  // Neither byte can occur in valid UTF-8, in any position.
  const std::string bad = "\xff\xfe";
  // One line with the bad bytes in a single place, so that a failure points to the string that
  // went unchecked.
  struct Row {
    const char* what;
    std::string dir;                // the working directory's name
    std::string source;             // the file the line compiles
    std::string text;               // what it holds
    std::vector<std::string> extra; // arguments after "-c SOURCE -o OBJECT"
    std::string variable;           // NAME=value added to the environment
    int status;
  };
  // The argument row wraps the bytes in quotes, so S expands to a string literal and compiles. The
  // failing row leaves them bare, so S expands to something that is no expression and gcc ends
  // with 1.
  const Row rows[] = {
      {"a file name", "w", "src" + bad + ".c", "int f(void) { return 1; }\n", {}, "", 0},
      {"an argument", "w", "a.c", "const char *s = S;\n", {"-DS=\"" + bad + "\""}, "", 0},
      {"a variable", "w", "a.c", "int f(void) { return 1; }\n", {}, "KESTRUM_ODD=" + bad, 0},
      {"the working directory", "w" + bad, "a.c", "int f(void) { return 1; }\n", {}, "", 0},
      {"a failing compile", "w", "a.c", "int f(void) { return S; }\n", {"-DS=" + bad}, "", 1},
  };
  for (const Row& row : rows) {
    TempHome home;
    // The reply carries text that gcc would not print: if it were played back, standard output
    // would differ from the plain run's.
    FakeDaemon fake(home, compile_result(0, "from the daemon\n", ""));
    const fs::path dir = home.root() / row.dir;
    fs::create_directories(dir);
    std::ofstream(dir / row.source) << row.text;
    std::vector<std::string> line = {"gcc", "-c", row.source, "-o", "out.o"};
    line.insert(line.end(), row.extra.begin(), row.extra.end());
    std::vector<std::string> env = home.environment();
    if (!row.variable.empty()) env.push_back(row.variable);

    // Checking the plain run against the row's status first makes sure that the row compiles, or
    // fails, as intended.
    const RunResult plain = run_bounded({line, env, dir.native(), 60s});
    EXPECT_EQ(plain.status, row.status) << row.what << ": " << plain.err;
    std::string plain_object;
    if (fs::exists(dir / "out.o")) {
      std::ifstream in(dir / "out.o", std::ios::binary);
      plain_object.assign(std::istreambuf_iterator<char>(in), {});
      // Removed so that the object read after the second run cannot be left over from this one.
      fs::remove(dir / "out.o");
    }

    line.insert(line.begin(), KESTRUM_LAUNCH_EXE);
    const RunResult launched = run_bounded({line, env, dir.native(), 60s});
    EXPECT_EQ(launched.status, plain.status) << row.what << ": " << launched.err;
    EXPECT_EQ(launched.out, plain.out) << row.what;
    // No note is expected here, unlike a line that falls back after the daemon failed: standard
    // error must equal the plain run's alone.
    EXPECT_EQ(launched.err, plain.err) << row.what;
    std::string object;
    if (fs::exists(dir / "out.o")) {
      std::ifstream in(dir / "out.o", std::ios::binary);
      object.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(object, plain_object) << row.what;
    // Keeps the comparison above from passing on two empty strings: a good compile must leave an
    // object, a failing one must not.
    EXPECT_EQ(object.empty(), row.status != 0) << row.what;
    EXPECT_TRUE(fake.requests().empty()) << row.what << ": the daemon was asked";
  }
}

} // namespace
} // namespace launcher_test
