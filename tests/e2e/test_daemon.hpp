// A daemon of a test's own and what the tables of real compiles and links ask of it: started on
// the test's private HOME with debug logging, a session opened (its log written where the test
// says), a compile in that session or an ephemeral link and its reply, the same line run plainly
// through the shell, and a clean stop that must be answered and end with status 0.
// Thread-safety: one object per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "testing/files.hpp"

namespace e2e {

using kestrum_test_client::DaemonProcess;
using kestrum_test_client::Request;
using kestrum_test_client::Response;
using kestrum_test_client::StartOptions;
using kestrum_test_client::TempHome;

// `s` in single quotes for the shell.
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a compile or link reply gave; `error` holds the diagnostic of any other reply.
struct ToolOutcome {
  int exit_code = -99;
  bool cached = false;
  std::string err;
  std::string error;
};

inline ToolOutcome outcome_of(const Response& reply) {
  ToolOutcome out;
  if (auto* c = reply.get_if<Response::CompileResult>()) {
    out.exit_code = c->exit_code;
    out.cached = c->cached;
    out.err = std::string(c->stderr_bytes.view());
  } else if (auto* l = reply.get_if<Response::LinkResult>()) {
    out.exit_code = l->exit_code;
    out.cached = l->cached;
    out.err = std::string(l->stderr_bytes.view());
  } else {
    out.error = kestrum_protocol::diagnostic(reply);
  }
  return out;
}

// "hit", "miss", "exit N: <stderr>" or "error: <diagnostic>".
inline std::string verdict(const ToolOutcome& r) {
  if (!r.error.empty()) return "error: " + r.error;
  if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return r.cached ? "hit" : "miss";
}

// An outcome with the bytes of the file the run writes.
struct FileOutcome : ToolOutcome {
  std::string output;
};

// `tool` with `args` run by the shell in `dir`, with exactly `env` when given (else this
// process's environment): its exit code and what it wrote to stderr.
inline ToolOutcome
run_plain(const std::filesystem::path& dir, const std::string& tool,
          const std::vector<std::string>& args,
          const std::optional<std::vector<std::pair<std::string, std::string>>>& env) {
  std::string line = "cd " + shell_quoted(dir.native()) + " && ";
  if (env) {
    line += "env -i";
    for (const auto& [n, v] : *env) line += " " + shell_quoted(n + "=" + v);
    line += " ";
  }
  line += tool;
  for (const auto& a : args) line += " " + shell_quoted(a);
  const std::filesystem::path err = dir / "plain.err";
  line += " 2> " + shell_quoted(err.native());
  ToolOutcome r;
  r.exit_code = WEXITSTATUS(std::system(line.c_str()));
  r.err = kestrum_testing::read_file(err);
  std::filesystem::remove(err);
  return r;
}

enum class Via { Compile, Link };

class TestDaemon {
public:
  // The session opens in `working_dir`, its log in `session_log` when given; without a working
  // directory no session is opened (a client such as the launcher opens its own).
  TestDaemon(TempHome& home, std::optional<std::filesystem::path> working_dir,
             std::optional<std::filesystem::path> session_log = std::nullopt)
      : home_(home), working_dir_(std::move(working_dir)), session_log_(std::move(session_log)) {}

  void start() {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    if (!working_dir_) return;
    Request::SessionStart s;
    s.client_pid = static_cast<std::uint32_t>(::getpid());
    s.working_dir = kestrum_core::NormalizedPath(working_dir_->native());
    if (session_log_) s.log_file = kestrum_core::NormalizedPath(session_log_->native());
    Response r = kestrum_test_client::exchange(home_.endpoint(), Request{s});
    ASSERT_TRUE(r.is<Response::SessionStarted>()) << kestrum_protocol::diagnostic(r);
    session_ = r.get_if<Response::SessionStarted>()->session_id;
  }
  void stop() {
    Request shutdown{Request::Shutdown{}};
    EXPECT_TRUE(
        kestrum_test_client::exchange(home_.endpoint(), shutdown).is<Response::ShuttingDown>());
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log_text();
  }
  // Stopped (graph snapshot and index saved) and started again on the same home.
  void restart() {
    stop();
    start();
  }

  DaemonProcess& process() { return *daemon_; }
  // Returns once the daemon has applied every file event of the writes made before the call.
  void settle() const {
    EXPECT_TRUE(kestrum_test_client::wait_watcher_settled(home_.endpoint()))
        << "the daemon's watcher did not settle";
  }
  const std::string& session() const { return session_; }

  // A compile in the session, or an ephemeral link; the reply.
  Response request(Via via, const std::string& tool, std::vector<std::string> args,
                   const std::filesystem::path& cwd,
                   std::vector<std::pair<std::string, std::string>> env) const {
    if (via == Via::Compile) {
      Request::Compile c;
      c.session_id = session_;
      c.compiler = kestrum_core::NormalizedPath(tool);
      c.args = std::move(args);
      c.cwd = kestrum_core::NormalizedPath(cwd.native());
      c.env = std::move(env);
      return kestrum_test_client::exchange(home_.endpoint(), Request{c});
    }
    Request::LinkEphemeral l;
    l.client_pid = static_cast<std::uint32_t>(::getpid());
    l.tool = kestrum_core::NormalizedPath(tool);
    l.args = std::move(args);
    l.cwd = kestrum_core::NormalizedPath(cwd.native());
    l.env = std::move(env);
    return kestrum_test_client::exchange(home_.endpoint(), Request{l});
  }
  ToolOutcome run(Via via, const std::string& tool, std::vector<std::string> args,
                  const std::filesystem::path& cwd,
                  std::vector<std::pair<std::string, std::string>> env) const {
    return outcome_of(request(via, tool, std::move(args), cwd, std::move(env)));
  }

private:
  TempHome& home_;
  std::optional<std::filesystem::path> working_dir_;
  std::optional<std::filesystem::path> session_log_;
  std::optional<DaemonProcess> daemon_;
  std::string session_;
};

} // namespace e2e
