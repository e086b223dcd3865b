// The command line and the status mode, as a user sees them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "client.hpp"
#include "daemon_process.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

// The whole output the status mode prints when nobody answers, compared with EXPECT_EQ, so one
// changed space fails the tests. The version literal appears again in ARunningDaemonsFigures and
// in the --version check, and the three have to change together.
std::string not_running(const TempHome& h) {
  return "kestrum-daemon v1.2.14\n\n  endpoint:   " + h.endpoint() +
         "\n  lock file:  " + h.lock_file().native() +
         "\n\n  status:     not running\n\nStart with: kestrum-daemon --foreground\n";
}

// A socket at the endpoint that answers every connection by `serve(fd)`, as a fake daemon.
class FakeDaemon {
public:
  // The socket is opened before the thread starts, so the thread finds fd_ set and a client may
  // connect as soon as the constructor returns. The thread takes one connection, runs serve on it,
  // closes it and ends. It captures this, so the object has to stay where it was built.
  FakeDaemon(const TempHome& h, std::function<void(int)> serve) {
    fd_ = listen_at(h.endpoint());
    thread_ = std::thread([this, serve] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when no client came and the destructor shut the socket down.
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  // The shutdown comes first because it wakes a thread still blocked in accept, without which join
  // would hang. The descriptor is closed only after the join, so its number can't be reused while
  // the thread may still pass it to accept.
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(StatusMode, WithoutADaemonNothingIsCreated) {
  TempHome h;
  const auto [status, out] = run_to_end(h, {});
  EXPECT_EQ(status, 1) << "a script can tell that none runs";
  EXPECT_EQ(out, not_running(h));
  EXPECT_TRUE(fs::is_empty(h.home()));
  EXPECT_TRUE(fs::is_empty(h.run_dir()));
}

// A successful connection is not proof of a daemon. A well-formed reply of the wrong kind and a
// connection closed without one must both give the text and exit code of an absent daemon.
TEST(StatusMode, FakesThatDoNotAnswerStatusAreNotRunning) {
  const std::function<void(int)> fakes[] = {
      [](int c) {
        char buf[64];
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
        const auto pong = frame(Response{Response::Pong{}});
        [[maybe_unused]] auto w = ::write(c, pong.data(), pong.size());
      },
      [](int) {}, // closes at once
  };
  for (const auto& serve : fakes) {
    // Each fake serves a single connection, so each gets its own home and endpoint. Being declared
    // second, the fake is destroyed before the home its socket lives in.
    TempHome h;
    FakeDaemon fake(h, serve);
    const auto [status, out] = run_to_end(h, {});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, not_running(h));
  }
}

TEST(StatusMode, ARunningDaemonsFigures) {
  TempHome h;
  DaemonProcess d(h);
  ASSERT_TRUE(d.wait_listening());
  const auto [status, out] = run_to_end(h, {"--endpoint", h.endpoint()});
  EXPECT_EQ(status, 0);
  // The expected head stops at "up " because the uptime varies. The next check picks up at the "s"
  // that ends it, leaving the number itself unchecked.
  const std::string head = "kestrum-daemon v1.2.14\n\n  endpoint:   " + h.endpoint() +
                           "\n  lock file:  " + h.lock_file().native() +
                           "\n\n  status:     running, pid " + std::to_string(d.pid()) + ", up ";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  // What a user asks first: hits and misses, the size against the budget, the folder.
  EXPECT_NE(out.find("s\n  compiles:   no requests yet\n  links:      no requests yet\n"
                     "  cache size: 0 bytes of 10.0 GiB (0%)\n  cache:      " +
                     h.cache().native() + "\n\n"),
            std::string::npos)
      << out;
  // Every other figure of the reply follows, one per line, labelled in words.
  for (const std::string& line :
       std::vector<std::string>{"artifacts kept:            0", "file stamps held:          0",
                                "compile requests:          0", "compiles not kept:         0",
                                "compiles that failed:      0", "time saved (ms):           0",
                                "link and archive requests: 0", "links not kept:            0",
                                "graph contexts:            0", "graph files:               0",
                                "build sessions:            0", "build sessions open:       0"})
    EXPECT_NE(out.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << out;
  // Whether the watcher has applied every event so far: either answer, as it stands.
  EXPECT_TRUE(out.find("\n  watcher settled:           true\n") != std::string::npos ||
              out.find("\n  watcher settled:           false\n") != std::string::npos)
      << out;
  Request shutdown{Request::Shutdown{}};
  exchange(h.endpoint(), shutdown);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(CommandLine, ErrorsExitTwoAndDecimalTimeoutsAreTaken) {
  // Accepted options run the status mode, which exits 1 with no daemon; refused ones exit 2.
  const struct {
    std::vector<std::string> args;
    // The expected exit code. The two long timeouts sit on either side of the 64-bit limit:
    // 18446744073709551615 is 2^64 - 1 and is taken, one more is refused.
    int status;
  } cases[] = {
      {{"--idle-timeout", "-1"}, 2},
      {{"--idle-timeout", "abc"}, 2},
      {{"--idle-timeout", "0x10"}, 2},
      {{"--idle-timeout", "18446744073709551616"}, 2},
      {{"--idle-timeout", ""}, 2},
      {{"--foreground=1"}, 2},
      {{"--foreground="}, 2},
      {{"--no-depgraph-cache="}, 2},
      {{"--bogus"}, 2},
      {{"extra"}, 2},
      {{"--idle-timeout", "010"}, 1},
      {{"--idle-timeout", "+5"}, 1},
      {{"--idle-timeout", "18446744073709551615"}, 1},
      {{"--log-level="}, 1},
      {{"--config", "/does/not/exist"}, 2},
      {{"--config=x"}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    // A fresh home has no daemon, which is why an accepted option ends in 1 here and not 0.
    TempHome h;
    const auto [status, out] = run_to_end(h, c.args);
    EXPECT_EQ(status, c.status) << c.args.front() << " " << out;
    // The prefix match covers both "--config" and "--config=x". Their message is compared whole,
    // while other refusals need only mention the program's name.
    if (c.status == 2 && c.args.front().starts_with("--config")) {
      EXPECT_EQ(out, "--config: there is no configuration file; the daemon's settings are its "
                     "options (see --help)\n");
    } else if (c.status == 2) {
      EXPECT_NE(out.find("kestrum-daemon"), std::string::npos) << out;
    }
  }
  TempHome h;
  const auto [status, help] = run_to_end(h, {"--help"});
  for (const char* text :
       {"Background daemon for the kestrum compiler cache", "--log-level", "LOG_LEVEL",
        "Log level (trace, debug, info, warn, error)", "info", "--foreground",
        "Run in foreground (don't daemonize)", "--endpoint", "ENDPOINT",
        "IPC endpoint (default: platform-specific)", "--idle-timeout", "IDLE_TIMEOUT",
        "Idle timeout in seconds (0 = no timeout). Default: 3600", "3600", "--no-depgraph-cache",
        "Disable loading/saving the dependency graph from/to disk"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  // The search is for a bare substring, so help text with a word such as "configure" would fail it
  // too.
  EXPECT_EQ(help.find("config"), std::string::npos) << "no configuration file is offered\n" << help;
  const auto [vstatus, version] = run_to_end(h, {"--version"});
  EXPECT_NE(version.find("1.2.14"), std::string::npos);
}

TEST(CommandLine, AnEmptyOrBadLogLevelFallsBackToInfo) {
  TempHome h;
  // One bad and one good item in the same list: the bad one is reported and skipped, and the good
  // one still takes effect, as the Ping line logged below shows.
  DaemonProcess d(h, StartOptions{{"--foreground", "--log-level", "bogus,debug"}, {}, {}});
  ASSERT_TRUE(d.wait_listening());
  EXPECT_TRUE(d.wait_for_line("ignoring `bogus`: "));
  Request ping{Request::Ping{}};
  exchange(h.endpoint(), ping);
  EXPECT_TRUE(d.wait_for_line("received request request=Ping")) << "debug came through";
  Request shutdown{Request::Shutdown{}};
  exchange(h.endpoint(), shutdown);
  EXPECT_EQ(d.wait_exit(), 0);
}

} // namespace
} // namespace e2e
