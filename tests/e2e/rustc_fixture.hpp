// The fixture of the rustc end-to-end tests: a daemon on a temporary home that can be restarted
// (its index and graph snapshot reloaded), rustc lines sent to it as one-off compile requests,
// and the same lines run plainly, each with what it wrote to its output directory. One test
// thread per fixture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

// One pair of real runs: the tree `setup` makes (a shell command run in the pair's directory)
// gives run A of `line`; `change` (a shell command, none when empty) and `env_b` (variables set
// for run B) make run B.
struct RustcPair {
  std::string what;
  std::string setup;
  std::vector<std::string> line;
  std::string change;
  std::vector<std::pair<std::string, std::string>> env_b = {};
};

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

  using EnvList = std::vector<std::pair<std::string, std::string>>;

  // The test's environment with `extra` set (replacing a variable of the same name).
  static EnvList env_with(const EnvList& extra) {
    EnvList env;
    for (auto& [k, v] : own_env())
      if (std::none_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == k; }))
        env.emplace_back(std::move(k), std::move(v));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The compiler the requests name: rustc along PATH, or a script in front of it.
  std::string rustc_ = "rustc";

  RustcRun through_daemon(const fs::path& dir, const std::vector<std::string>& args,
                          const EnvList& extra_env = {}) {
    Request::CompileEphemeral c;
    c.client_pid = static_cast<std::uint32_t>(::getpid());
    c.working_dir = dir.native();
    c.compiler = rustc_;
    c.args = args;
    c.cwd = dir.native();
    c.env = env_with(extra_env);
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
  RustcRun plain(const fs::path& dir, const std::vector<std::string>& args,
                 const EnvList& extra_env = {}) {
    std::vector<std::string> argv{"rustc"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    for (const auto& [k, v] : env_with(extra_env)) vars.push_back(k + "=" + v);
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
  using Pair = RustcPair;
  enum class Restart { No, Yes };

  // Plain A and plain B differ; A through the daemon equals plain A and hits the second time
  // (also after a restart with `Restart::Yes`); B through the daemon is no hit and equals plain B.
  void check_pair(const fs::path& dir, const Pair& p, Restart restart = Restart::No) {
    SCOPED_TRACE(p.what);
    fs::create_directories(dir / "out");
    ASSERT_EQ(sh(p.setup, dir), 0);
    const RustcRun plain_a = plain(dir, p.line);
    ASSERT_EQ(plain_a.exit_code, 0) << plain_a;
    settle();
    const RustcRun miss = through_daemon(dir, p.line);
    EXPECT_FALSE(miss.cached);
    EXPECT_TRUE(miss.same_as(plain_a)) << miss << "\nplain:\n" << plain_a;
    const RustcRun hit = through_daemon(dir, p.line);
    EXPECT_TRUE(hit.cached) << hit;
    EXPECT_TRUE(hit.same_as(plain_a)) << hit << "\nplain:\n" << plain_a;
    if (restart == Restart::Yes) {
      restart_daemon();
      const RustcRun reloaded = through_daemon(dir, p.line);
      EXPECT_TRUE(reloaded.cached) << "after the restart: " << reloaded;
      EXPECT_TRUE(reloaded.same_as(plain_a)) << reloaded;
    }
    if (!p.change.empty()) {
      ASSERT_EQ(sh(p.change, dir), 0);
    }
    settle();
    const RustcRun plain_b = plain(dir, p.line, p.env_b);
    ASSERT_FALSE(plain_b.same_as(plain_a)) << "the change changes nothing: " << plain_b;
    const RustcRun b = through_daemon(dir, p.line, p.env_b);
    EXPECT_FALSE(b.cached) << b;
    EXPECT_TRUE(b.same_as(plain_b)) << b << "\nplain:\n" << plain_b;
  }

  // A control: after `p.change` (and with `p.env_b`) plain rustc gives what it gave before, and
  // the line, kept before the change, still hits with the same result.
  void check_still_hits(const fs::path& dir, const Pair& p) {
    SCOPED_TRACE(p.what);
    fs::create_directories(dir / "out");
    ASSERT_EQ(sh(p.setup, dir), 0);
    const RustcRun plain_a = plain(dir, p.line);
    ASSERT_EQ(plain_a.exit_code, 0) << plain_a;
    settle();
    EXPECT_FALSE(through_daemon(dir, p.line).cached);
    EXPECT_TRUE(through_daemon(dir, p.line).cached);
    if (!p.change.empty()) {
      ASSERT_EQ(sh(p.change, dir), 0);
    }
    settle();
    EXPECT_TRUE(plain(dir, p.line, p.env_b).same_as(plain_a));
    const RustcRun again = through_daemon(dir, p.line, p.env_b);
    EXPECT_TRUE(again.cached) << again;
    EXPECT_TRUE(again.same_as(plain_a)) << again << "\nplain:\n" << plain_a;
  }

  // Each pair of `pairs` in a directory of its own, named from `prefix`.
  void check_pairs(const std::string& prefix, const std::vector<Pair>& pairs,
                   Restart restart = Restart::No) {
    for (std::size_t i = 0; i < pairs.size(); ++i)
      check_pair(work_ / (prefix + std::to_string(i)), pairs[i], restart);
  }
  void check_controls(const std::string& prefix, const std::vector<Pair>& controls) {
    for (std::size_t i = 0; i < controls.size(); ++i)
      check_still_hits(work_ / (prefix + std::to_string(i)), controls[i]);
  }

  // A line whose result cannot be described: each run through the daemon runs rustc and gives
  // what plain rustc gives.
  void check_never_kept(const fs::path& dir, const std::string& setup,
                        const std::vector<std::string>& line) {
    fs::create_directories(dir / "out");
    ASSERT_EQ(sh(setup, dir), 0);
    const RustcRun plain_a = plain(dir, line);
    ASSERT_EQ(plain_a.exit_code, 0) << plain_a;
    for (int i = 0; i < 2; ++i) {
      const RustcRun run = through_daemon(dir, line);
      EXPECT_FALSE(run.cached) << run;
      EXPECT_TRUE(run.same_as(plain_a)) << run << "\nplain:\n" << plain_a;
    }
  }

  // Once the daemon has applied the watcher's report of every write so far: the requests after
  // it are then decided on the reported state (the check paths see the change either way), and
  // no report of a write before them lands during their run.
  void settle() {
    EXPECT_TRUE(kestrum_test_client::wait_watcher_settled(home_.endpoint()))
        << "the daemon's watcher did not settle";
  }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path work_ = home_.root() / "w";
};

} // namespace e2e
