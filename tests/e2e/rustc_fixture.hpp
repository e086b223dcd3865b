// The fixture of the rustc end-to-end tests: a daemon on a temporary home that can be restarted
// (its index and graph snapshot reloaded), rustc lines sent to it as one-off compile requests,
// and the same lines run plainly, each with what it wrote to its output directory. One test
// thread per fixture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"

extern char** environ;

namespace e2e {
using namespace kestrum_test_client;

// Exit code, stderr and the files of the output directory: what a build tool sees of a run.
struct RustcRun {
  int exit_code = -100;
  bool cached = false;
  std::string err;
  std::map<std::string, std::string> outputs; // file name -> bytes

  // Equal as a build tool sees them (whether the cache answered aside).
  bool same_as(const RustcRun& o) const {
    return exit_code == o.exit_code && err == o.err && outputs == o.outputs;
  }
};

inline std::ostream& operator<<(std::ostream& os, const RustcRun& r) {
  os << "exit " << r.exit_code << (r.cached ? " (cached)" : "") << ", outputs:";
  for (const auto& [name, bytes] : r.outputs) os << " " << name << "(" << bytes.size() << ")";
  return os << ", stderr:\n" << r.err;
}

class RustcDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("rustc -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "rustc is not installed";
    start_daemon();
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "daemon log:\n" << daemon_->log_text();
    stop_daemon();
  }

  void start_daemon() {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
  }
  void stop_daemon() {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->stop(StopBy::Shutdown, home_.endpoint()), 0) << daemon_->log_text();
    daemon_->finish_output();
    daemon_.reset();
  }
  // A clean stop saves the graph snapshot; the new daemon loads it and the artifact index.
  void restart_daemon() {
    stop_daemon();
    start_daemon();
  }

  // The test's own environment: rustup finds its toolchains through HOME.
  static std::vector<std::pair<std::string, std::string>> own_env() {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view s(*e);
      if (const auto eq = s.find('='); eq != std::string_view::npos)
        env.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
    return env;
  }

  // The files of `dir`/out, which is emptied afterwards so that the next run starts from none.
  static std::map<std::string, std::string> take_outputs(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir / "out")) return out;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().native()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    return out;
  }

  RustcRun through_daemon(const fs::path& dir, const std::vector<std::string>& args) {
    Request::CompileEphemeral c;
    c.client_pid = static_cast<std::uint32_t>(::getpid());
    c.working_dir = dir.native();
    c.compiler = "rustc";
    c.args = args;
    c.cwd = dir.native();
    c.env = own_env();
    const Response r = exchange(home_.endpoint(), Request{c});
    RustcRun run;
    if (const auto* cr = r.get_if<Response::CompileResult>()) {
      run.exit_code = cr->exit_code;
      run.cached = cr->cached;
      run.err = std::string(cr->stderr_bytes.view());
    } else {
      ADD_FAILURE() << kestrum_protocol::diagnostic(r);
    }
    run.outputs = take_outputs(dir);
    return run;
  }
  RustcRun plain(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"rustc"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    for (const auto& [k, v] : own_env()) vars.push_back(k + "=" + v);
    const RunResult r = run_bounded({argv, vars, dir.native(), 120s});
    RustcRun run;
    run.exit_code = r.status;
    run.err = r.err;
    run.outputs = take_outputs(dir);
    return run;
  }
  // Runs `command` with /bin/sh in `dir` (fixture set-up only); its exit status.
  static int sh(const std::string& command, const fs::path& dir) {
    return std::system(("cd '" + dir.native() + "' && " + command).c_str()) >> 8;
  }
  static void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The watcher reports a change some 50 ms after it settles; the requests after it are then
  // decided on the reported state (the check paths see the change either way).
  static void settle() { std::this_thread::sleep_for(400ms); }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path work_ = home_.root() / "w";
};

} // namespace e2e
