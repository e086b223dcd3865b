// The table of real pairs played through the running daemon: each row makes state A in a
// directory of its own, sends its line twice (the second a hit when A may be kept), turns A into
// B (a change of files, of the environment, or both), proves plain A and plain B differ, and then
// B through the daemon must give what plain B gives (outputs, exit code, stderr). Controls change
// nothing that matters: B still hits. Every row is also played across a restart: A kept before
// it, the change made while the daemon is down, B asked after it (the index and the dependency
// graph reloaded). One test thread per fixture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "test_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;

using kestrum_testing::read_file;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What `command` prints, without its last line ends.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The reply with the bytes of the row's output file.
using Outcome = FileOutcome;

struct Row {
  std::string name;
  Via kind;
  std::string tool;
  std::vector<std::string> args;
  std::string output;
  std::string setup;  // shell commands making state A (in the row's directory)
  std::string change; // shell commands turning A into B
  EnvPairs env_a = {}, env_b = {};
  bool a_kept = true; // A's second run is a hit
  bool pair = true;   // plain A and plain B differ; false: a control, B hits
};

class PairPlay : public ::testing::Test {
protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "session log:\n" << read_file(home_.root() / "session.log");
    stop();
  }
  // The session log tells why a compile was not kept.
  void start() { daemon_.start(); }
  void stop() { daemon_.stop(); }

  EnvPairs env_of(const EnvPairs& extra) const {
    EnvPairs env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                 {"HOME", home_.home().native()}};
    for (const auto& [name, value] : extra) {
      auto same =
          std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
      if (same != env.end())
        same->second = value;
      else
        env.emplace_back(name, value);
    }
    return env;
  }
  int sh(const std::string& command, const fs::path& dir) {
    return std::system(("cd " + shell_quoted(dir.native()) + " && " + command).c_str()) >> 8;
  }

  Outcome plain(const Row& r, const fs::path& dir, const EnvPairs& extra) {
    ToolOutcome run = run_plain(dir, r.tool, r.args, env_of(extra));
    return Outcome{std::move(run), read_file(dir / r.output)};
  }

  Outcome through_daemon(const Row& r, const fs::path& dir, const EnvPairs& extra) {
    // A later edit must carry a later time than the one before (a pause the coarse clock moves
    // on in, however busy the machine), and the daemon must have applied the watcher's report of
    // the edits before it is asked: a report that came during the run would keep it from being
    // stored.
    std::this_thread::sleep_for(20ms);
    daemon_.settle();
    ToolOutcome reply = daemon_.run(r.kind, r.tool, r.args, dir, env_of(extra));
    if (!reply.error.empty()) ADD_FAILURE() << reply.error;
    return Outcome{std::move(reply), read_file(dir / r.output)};
  }

  void expect_same(const Outcome& daemon, const Outcome& plain_run) {
    EXPECT_EQ(daemon.exit_code, plain_run.exit_code) << daemon.err;
    EXPECT_EQ(daemon.err, plain_run.err);
    EXPECT_TRUE(daemon.output == plain_run.output) << "outputs differ";
  }

  void play(const std::vector<Row>& rows) {
    const auto dir_of = [&](std::size_t i, const char* round) {
      return home_.root() / ("row" + std::to_string(i) + round);
    };
    const auto env_b = [](const Row& r) { return r.env_b.empty() ? r.env_a : r.env_b; };
    // A, twice, in a directory changed while the daemon runs and in one changed while it is down.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.name);
      for (const char* round : {"live", "restart"}) {
        const fs::path dir = dir_of(i, round);
        fs::create_directories(dir);
        ASSERT_EQ(sh(r.setup, dir), 0);
        const Outcome first = through_daemon(r, dir, r.env_a);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        EXPECT_FALSE(first.cached);
        EXPECT_EQ(through_daemon(r, dir, r.env_a).cached, r.a_kept) << round;
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.name);
      const fs::path dir = dir_of(i, "live");
      const Outcome plain_a = plain(r, dir, r.env_a);
      ASSERT_EQ(sh(r.change, dir), 0);
      const Outcome plain_b = plain(r, dir, env_b(r));
      if (r.pair) {
        EXPECT_TRUE(plain_a.output != plain_b.output || plain_a.err != plain_b.err)
            << "the change makes no difference";
      }
      const Outcome b = through_daemon(r, dir, env_b(r));
      EXPECT_EQ(b.cached, !r.pair);
      expect_same(b, plain_b);
    }
    stop();
    std::vector<Outcome> plain_b(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const fs::path dir = dir_of(i, "restart");
      ASSERT_EQ(sh(rows[i].change, dir), 0);
      plain_b[i] = plain(rows[i], dir, env_b(rows[i]));
    }
    start();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.name + " after a restart");
      const Outcome b = through_daemon(r, dir_of(i, "restart"), env_b(r));
      EXPECT_EQ(b.cached, !r.pair && r.a_kept);
      expect_same(b, plain_b[i]);
    }
  }

  TempHome home_;
  TestDaemon daemon_{home_, home_.root(), home_.root() / "session.log"};
};

// A wrapper script that runs `real` with the arguments it was given and `extra` after them.
inline std::string wrapper(const std::string& path, const std::string& real,
                           const std::string& extra) {
  return "mkdir -p $(dirname " + path + ") && printf '#!/bin/sh\\nexec %s \"$@\" %s\\n' " +
         shell_quoted(real) + " " + shell_quoted(extra) + " > " + path + " && chmod +x " + path;
}

} // namespace e2e
