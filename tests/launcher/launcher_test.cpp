// kestrum-launch as a build tool calls it: which request a command line becomes, what it carries,
// how a reply is played back, and that every failure ends in exit 125 without running the tool.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/wire.hpp"
#include "launch.hpp"

namespace {

using namespace kestrum_test_client;

// A socket at the endpoint that reads one request per connection and answers it with `reply`
// (or closes without an answer when there is none), keeping every request it read.
class FakeDaemon {
public:
  FakeDaemon(const TempHome& h, std::optional<Response> reply) : reply_(std::move(reply)) {
    fd_ = listen_at(h.endpoint());
    if (fd_ < 0) throw std::runtime_error("fake daemon cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::vector<std::uint8_t> bytes;
      std::uint8_t buf[4096];
      for (;;) {
        auto r = kestrum_protocol::decode_frame<Request>(bytes);
        if (r && *r) {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(**r));
          break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (!r || n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
      }
      if (reply_) {
        const auto out = frame(*reply_);
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  std::optional<Response> reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

Response compile_result(int code, std::string out, std::string err) {
  return Response{Response::CompileResult{code, platform::SharedBytes::copy_of(out),
                                          platform::SharedBytes::copy_of(err), true}};
}

struct Launched {
  RunResult run;
  bool tool_ran = false; // the output the command line names was written
};

Launched launch_in(const TempHome& home, std::vector<std::string> command) {
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  std::ofstream(work / "a.c") << "int a(void) { return 1; }\n";
  command.insert(command.begin(), KESTRUM_LAUNCH_EXE);
  std::vector<std::string> env = home.environment();
  env.push_back("KESTRUM_TEST_MARK=launcher");
  Launched l;
  l.run = run_bounded({command, env, work.native(), 60s});
  l.tool_ran = fs::exists(work / "a.o") || fs::exists(work / "liba.a") || fs::exists(work / "a");
  return l;
}

TEST(Launcher, CompileAndLinkLinesBecomeTheirRequestsWithEverythingTheDaemonNeeds) {
  struct Row {
    std::vector<std::string> command;
    bool compile;
  };
  const Row rows[] = {
      {{"gcc", "-c", "a.c", "-o", "a.o"}, true},
      {{"/usr/bin/clang", "-O2", "/c", "a.c"}, true},
      {{"rustc", "--crate-type", "lib", "a.rs"}, true},
      {{"g++", "a.o", "-o", "a"}, false},
      {{"ar", "rcs", "liba.a", "a.o"}, false},
      {{"ld", "-o", "a", "a.o"}, false},
      {{"gcc", "-cc", "a.c"}, false}, // only "-c" itself asks for a compile
  };
  for (const auto& row : rows) {
    TempHome home;
    FakeDaemon fake(home, compile_result(0, "", ""));
    const Launched l = launch_in(home, row.command);
    EXPECT_EQ(l.run.status, 0) << l.run.err;
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << row.command[0];
    const std::string cwd = (home.root() / "work").native();
    const std::vector<std::string> args(row.command.begin() + 1, row.command.end());
    const kestrum_protocol::Env* env = nullptr;
    if (row.compile) {
      const auto* c = reqs[0].get_if<Request::CompileEphemeral>();
      ASSERT_NE(c, nullptr) << row.command[0] << " " << row.command[1];
      EXPECT_EQ(c->compiler.path(), row.command[0]) << "the tool as given, resolved by the daemon";
      EXPECT_EQ(c->args, args);
      EXPECT_EQ(c->cwd.path(), cwd);
      EXPECT_EQ(c->working_dir.path(), cwd);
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
    ASSERT_TRUE(env->has_value());
    const auto& pairs = **env;
    EXPECT_EQ(pairs.size(), home.environment().size() + 1) << "the whole environment";
    EXPECT_NE(std::ranges::find(
                  pairs, std::pair<std::string, std::string>{"KESTRUM_TEST_MARK", "launcher"}),
              pairs.end());
  }
}

TEST(Launcher, ARepliedResultIsPlayedBackExactly) {
  struct Row {
    Response reply;
    int status;
    std::string out, err;
  };
  Response link{Response::LinkResult{0, platform::SharedBytes::copy_of(std::string("linked\n")),
                                     platform::SharedBytes::copy_of(std::string()), false,
                                     std::string("a warning kept by the daemon")}};
  const Row rows[] = {
      {compile_result(0, "", ""), 0, "", ""},
      {compile_result(0, "out\n", std::string("a.c:1: warning: x\n\0bin", 22)), 0, "out\n",
       std::string("a.c:1: warning: x\n\0bin", 22)},
      {compile_result(1, "", "a.c:1: error: y\n"), 1, "", "a.c:1: error: y\n"},
      {compile_result(125, "", ""), 125, "", ""},
      {compile_result(-1, "", "killed\n"), 255, "", "killed\n"},
      {compile_result(300, "", ""), 255, "", ""},
      {link, 0, "linked\n", ""},
  };
  for (const auto& row : rows) {
    TempHome home;
    FakeDaemon fake(home, row.reply);
    const Launched l = launch_in(home, {"gcc", "-c", "a.c", "-o", "a.o"});
    EXPECT_EQ(l.run.status, row.status);
    EXPECT_EQ(l.run.out, row.out);
    EXPECT_EQ(l.run.err, row.err);
    EXPECT_FALSE(l.tool_ran);
  }
}

TEST(Launcher, EveryFailureExitsWith125AndNeverRunsTheTool) {
  const std::string gcc_line = "gcc -c a.c -o a.o";
  struct Row {
    const char* what;
    std::optional<std::optional<Response>> fake; // none: no daemon at all
    std::vector<std::string> command;
    std::string err_start;
  };
  const Row rows[] = {
      {"no daemon", std::nullopt, {"gcc", "-c", "a.c", "-o", "a.o"}, "kestrum-launch: daemon at "},
      {"Error reply",
       std::optional<Response>(Response{Response::Error{"the cache is broken"}}),
       {"gcc", "-c", "a.c", "-o", "a.o"},
       "kestrum-launch: the cache is broken\n"},
      {"Error reply to a link",
       std::optional<Response>(Response{Response::Error{"no link today"}}),
       {"ar", "rcs", "liba.a", "a.o"},
       "kestrum-launch: no link today\n"},
      {"closed without a reply",
       std::optional<Response>(),
       {"gcc", "-c", "a.c", "-o", "a.o"},
       "kestrum-launch: "},
      {"a reply of another kind",
       std::optional<Response>(Response{Response::Pong{}}),
       {"gcc", "-c", "a.c", "-o", "a.o"},
       "kestrum-launch: unexpected reply Pong"},
      {"no command",
       std::optional<Response>(Response{Response::Pong{}}),
       {},
       "kestrum-launch: no command given\n"},
  };
  for (const auto& row : rows) {
    TempHome home;
    std::optional<FakeDaemon> fake;
    if (row.fake) fake.emplace(home, *row.fake);
    const Launched l = launch_in(home, row.command);
    EXPECT_EQ(l.run.status, kestrum_launch::kLaunchFailure) << row.what;
    EXPECT_TRUE(l.run.err.starts_with(row.err_start)) << row.what << ": " << l.run.err;
    EXPECT_TRUE(l.run.err.ends_with("\n")) << row.what;
    EXPECT_EQ(l.run.out, "") << row.what;
    EXPECT_FALSE(l.tool_ran) << row.what << ": the launcher never runs the tool";
  }
}

// A line no request can carry (the wire holds UTF-8 text only) runs as the plain tool would run
// it, in the same directory with the same environment, and ends as it ends: the daemon is never
// asked, and the output, the object and the exit code are those of the plain run.
TEST(Launcher, ALineThatIsNotUtf8RunsAsThePlainToolRunsIt) {
  const std::string bad = "\xff\xfe";
  struct Row {
    const char* what;
    std::string dir;                // the working directory's name
    std::string source;             // the file the line compiles
    std::string text;               // what it holds
    std::vector<std::string> extra; // arguments after "-c SOURCE -o OBJECT"
    std::string variable;           // NAME=value added to the environment
    int status;
  };
  const Row rows[] = {
      {"a file name", "w", "src" + bad + ".c", "int f(void) { return 1; }\n", {}, "", 0},
      {"an argument", "w", "a.c", "const char *s = S;\n", {"-DS=\"" + bad + "\""}, "", 0},
      {"a variable", "w", "a.c", "int f(void) { return 1; }\n", {}, "KESTRUM_ODD=" + bad, 0},
      {"the working directory", "w" + bad, "a.c", "int f(void) { return 1; }\n", {}, "", 0},
      {"a failing compile", "w", "a.c", "int f(void) { return S; }\n", {"-DS=" + bad}, "", 1},
  };
  for (const Row& row : rows) {
    TempHome home;
    FakeDaemon fake(home, compile_result(0, "from the daemon\n", ""));
    const fs::path dir = home.root() / row.dir;
    fs::create_directories(dir);
    std::ofstream(dir / row.source) << row.text;
    std::vector<std::string> line = {"gcc", "-c", row.source, "-o", "out.o"};
    line.insert(line.end(), row.extra.begin(), row.extra.end());
    std::vector<std::string> env = home.environment();
    if (!row.variable.empty()) env.push_back(row.variable);

    const RunResult plain = run_bounded({line, env, dir.native(), 60s});
    EXPECT_EQ(plain.status, row.status) << row.what << ": " << plain.err;
    std::string plain_object;
    if (fs::exists(dir / "out.o")) {
      std::ifstream in(dir / "out.o", std::ios::binary);
      plain_object.assign(std::istreambuf_iterator<char>(in), {});
      fs::remove(dir / "out.o");
    }

    line.insert(line.begin(), KESTRUM_LAUNCH_EXE);
    const RunResult launched = run_bounded({line, env, dir.native(), 60s});
    EXPECT_EQ(launched.status, plain.status) << row.what << ": " << launched.err;
    EXPECT_EQ(launched.out, plain.out) << row.what;
    EXPECT_EQ(launched.err, plain.err) << row.what;
    std::string object;
    if (fs::exists(dir / "out.o")) {
      std::ifstream in(dir / "out.o", std::ios::binary);
      object.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(object, plain_object) << row.what;
    EXPECT_EQ(object.empty(), row.status != 0) << row.what;
    EXPECT_TRUE(fake.requests().empty()) << row.what << ": the daemon was asked";
  }
}

// A tool the launcher cannot start itself fails as a shell reports it.
TEST(Launcher, AToolItCannotStartItselfEndsWith127) {
  TempHome home;
  FakeDaemon fake(home, compile_result(0, "", ""));
  const Launched l = launch_in(home, {"kestrum-no-such-tool", "-c", "a\xff.c"});
  EXPECT_EQ(l.run.status, 127);
  EXPECT_EQ(l.run.out, "");
  EXPECT_TRUE(l.run.err.starts_with("kestrum-launch: cannot run kestrum-no-such-tool: "))
      << l.run.err;
  EXPECT_TRUE(fake.requests().empty());
}

} // namespace
