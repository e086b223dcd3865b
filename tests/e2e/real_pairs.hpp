// A table row of real compile pairs against the running daemon: a tree written for the row, the
// line run plainly (A), twice through the daemon (a miss, then a hit with A's object), then the
// change that makes B; B must differ from A plainly, miss through the daemon with B's object,
// and hit again after. A control row changes something the compile does not see and must keep
// hitting with A's object.
// Thread-safety: one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file appears, with a modification time later than that of any file written before the call
// (a pause the coarse clock moves on in, however busy the machine). The row waits for the
// watcher's report of it before it asks the daemon.
inline void appear(const fs::path& p, const std::string& text) {
  std::this_thread::sleep_for(20ms);
  kestrum_testing::write_file(p, text);
}

struct PairRow {
  std::string name;
  std::string compiler;                                   // "gcc", "g++", "clang"
  std::vector<std::pair<std::string, std::string>> files; // relative path, contents
  std::vector<std::string> line;                          // the options and the source, no -o
  std::function<void(const fs::path& dir)> change;
  enum class Kind { Pair, Control } kind = Kind::Pair;
};

class RealPairs : public ::testing::Test {
protected:
  void SetUp() override { daemon_.start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.process().log_text();
    daemon_.stop();
  }
  EnvPairs env() const {
    return {{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.home().native()},
            {"LC_ALL", "C"}};
  }
  std::string through_daemon(const PairRow& row, const fs::path& dir) {
    std::vector<std::string> line = row.line;
    line.insert(line.end(), {"-o", "out.o"});
    return verdict(daemon_.run(Via::Compile, row.compiler, line, dir, env()));
  }
  void plain(const PairRow& row, const fs::path& dir, const std::string& object) {
    std::vector<std::string> line = row.line;
    line.insert(line.end(), {"-o", object});
    const ToolOutcome r = run_plain(dir, row.compiler, line, env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void run(const PairRow& row) {
    SCOPED_TRACE(row.name);
    const fs::path dir = home_.root() / "rows" / row.name;
    for (const auto& [rel, text] : row.files) kestrum_testing::write_file(dir / rel, text);
    plain(row, dir, "plain-a.o");
    // A report of these writes that came during the first compile would (rightly) keep it from
    // being stored.
    daemon_.settle();
    EXPECT_EQ(through_daemon(row, dir), "miss");
    EXPECT_EQ(through_daemon(row, dir), "hit");
    EXPECT_EQ(read(dir / "out.o"), read(dir / "plain-a.o"));
    row.change(dir);
    plain(row, dir, "plain-b.o");
    daemon_.settle();
    if (row.kind == PairRow::Kind::Control) {
      ASSERT_EQ(read(dir / "plain-a.o"), read(dir / "plain-b.o")) << "the change is seen";
      EXPECT_EQ(through_daemon(row, dir), "hit");
      EXPECT_EQ(read(dir / "out.o"), read(dir / "plain-a.o"));
      return;
    }
    ASSERT_NE(read(dir / "plain-a.o"), read(dir / "plain-b.o")) << "no pair";
    EXPECT_EQ(through_daemon(row, dir), "miss");
    EXPECT_EQ(read(dir / "out.o"), read(dir / "plain-b.o"));
    EXPECT_EQ(through_daemon(row, dir), "hit");
  }
  static std::string read(const fs::path& p) { return kestrum_testing::read_file(p); }

  TempHome home_;
  TestDaemon daemon_{home_, home_.root()};
};

// A change that writes `text` at `rel` under the row's folder.
inline std::function<void(const fs::path&)> appears(std::string rel, std::string text) {
  return [rel = std::move(rel), text = std::move(text)](const fs::path& dir) {
    appear(dir / rel, text);
  };
}

} // namespace e2e
