/*
 * Checks the line layout, the directive rules and the process-wide path from event to writer. The
 * format and filter tests work on fixed inputs, while the fixture's tests log through the global
 * settings with a writer that stores lines in memory. Those settings and the environment variables
 * outlast a test, so they are put back at the end; fixture tests rely on this when they start from
 * the "info" filter.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform::log {
namespace {

using namespace std::chrono;

// The thread number stands after the 27-character time, a space, the level and a space.
std::string thread_number_of(const std::string& line) {
  // The number starts at 27 + 1 + 5 + 1 = 34 and runs to the next space. This holds only with
  // colour off, as escapes would shift it.
  return line.substr(34, line.find(' ', 34) - 34);
}

std::string without_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      i = s.find('m', i);
      continue;
    }
    out += s[i];
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Captures lines for the duration of one test and restores the default settings afterwards.
class LogCapture : public ::testing::Test {
protected:
  void SetUp() override {
    // The writer runs on whichever thread logs, hence the lock around lines_.
    set_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    set_colour(Colour::Off);
  }
  void TearDown() override {
    // The stored writer points at this fixture, so it must be gone before the fixture is
    // destroyed.
    set_writer({});
    set_filter(*Filter::parse("info"));
    set_colour(Colour::On);
    ::unsetenv("KESTRUM_LOG");
    ::unsetenv("NO_COLOR");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, LineLayout) {
  // Seven microseconds and single-digit date parts show that the numbers are padded with zeros.
  const auto when =
      sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(7);
  EXPECT_EQ(format_line(Level::Info, "kestrum_core::config", "removed stale depfile dir",
                        {{"path", "/tmp/x"}, {"count", 3}}, when, 4, Colour::Off),
            "2026-01-02T03:04:05.000007Z  INFO 4 kestrum_core::config: removed stale depfile dir "
            "path=/tmp/x count=3");
  EXPECT_EQ(format_line(Level::Error, "t", "m", {}, when, 1, Colour::Off),
            "2026-01-02T03:04:05.000007Z ERROR 1 t: m");
  const std::string_view levels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  for (int l = 0; l < 5; ++l) EXPECT_EQ(level_text(static_cast<Level>(l)), levels[l]);
}

TEST(LogFormat, ColourWrapsLevelButKeepsText) {
  const auto when = sys_days(year(2026) / 1 / 2);
  const std::string line = format_line(Level::Warn, "t", "m", {{"k", "v"}}, when, 1, Colour::On);
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
  // Two spaces before WARN: the separator, then the padding that level_text puts inside the
  // coloured part.
  EXPECT_EQ(without_escapes(line), "2026-01-02T00:00:00.000000Z  WARN 1 t: m k=v");
}

TEST(LogFilter, DirectivesMatchAtModuleBoundariesLongestFirst) {
  // The spaces around the second entry check trimming. Sorted, the targets are
  // "kestrum_core::config", "kestrum_core", "kestrum_ipc" and the bare level, and the first that
  // covers the event's target decides alone.
  auto f = Filter::parse("warn, kestrum_core=debug ,kestrum_core::config=error,kestrum_ipc=off");
  ASSERT_TRUE(f.has_value()) << f.error();
  struct Case {
    Level level;
    std::string_view target;
    bool on;
  };
  const Case cases[] = {
      {Level::Debug, "kestrum_core", true},
      {Level::Debug, "kestrum_core::path", true},
      {Level::Trace, "kestrum_core::path", false},
      {Level::Warn, "kestrum_core::config", false},
      {Level::Error, "kestrum_core::config", true},
      {Level::Error, "kestrum_core::configx", true}, // "kestrum_core" covers it, not "...config"
      {Level::Debug, "kestrum_corex", false},        // not a module boundary: the bare level
      {Level::Warn, "kestrum_corex", true},
      {Level::Error, "kestrum_ipc::transport", false},
      {Level::Info, "vora", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target << " " << int(c.level);
  EXPECT_EQ(f->most_verbose(), Level::Debug);

  auto only = Filter::parse("kestrum_hash=TRACE");
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(only->enabled(Level::Trace, "kestrum_hash"));
  EXPECT_FALSE(only->enabled(Level::Error, "kestrum_core")); // no bare level: silent
  // Error would pass under either x entry; only the refused Warn below shows that the later one
  // replaced the earlier.
  EXPECT_TRUE(Filter::parse("info,x=debug,x=error")->enabled(Level::Error, "x"));
  EXPECT_FALSE(Filter::parse("info,x=debug,x=error")->enabled(Level::Warn, "x"));
}

TEST(LogFilter, InvalidDirectiveListsAreRefused) {
  // The first two hold no directive, the next two name an unknown level, then come an empty
  // target, a target with a space and an empty level. In the last, the valid "info" does not save
  // the list.
  for (std::string_view bad : {"", " , ", "loud", "x=loud", "=info", "a b=info", "info,x="}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST_F(LogCapture, EventsPassTheFilterAndReachTheWriter) {
  set_filter(*Filter::parse("info,kestrum_ipc=debug"));
  info("kestrum_core::config", "removed stale depfile dir", {{"path", "/a"}});
  debug("kestrum_core::config", "dropped");
  debug("kestrum_ipc::transport", "kept", {{"n", 2}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // 2026-01-02T03:04:05.123456Z, checked digit by digit.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd')
      EXPECT_TRUE(is_digit(got[0][i])) << got[0];
    else
      EXPECT_EQ(got[0][i], shape[i]) << got[0];
  }
  const std::string n = thread_number_of(got[0]);
  EXPECT_FALSE(n.empty());
  EXPECT_EQ(got[0].substr(27),
            "  INFO " + n + " kestrum_core::config: removed stale depfile dir path=/a");
  EXPECT_EQ(got[1].substr(27), " DEBUG " + n + " kestrum_ipc::transport: kept n=2");
}

TEST_F(LogCapture, MacrosEvaluateNothingWhenFilteredOut) {
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  // The default "info" filter turns Debug away, so the macro never reaches the field list that
  // calls costly.
  KESTRUM_DEBUG("kestrum_daemon::server", "received request", {"request", costly()});
  EXPECT_EQ(evaluated, 0);
  set_filter(*Filter::parse("debug"));
  KESTRUM_DEBUG("kestrum_daemon::server", "received request", {"request", costly()});
  KESTRUM_TRACE("kestrum_daemon::server", "not shown");
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].ends_with("kestrum_daemon::server: received request request=x"));
}

TEST_F(LogCapture, ThreadNumbersAreStablePerThreadAndDistinct) {
  auto number_of = thread_number_of;
  info("t", "a");
  info("t", "b");
  // Joined before the lines are read, so its line is there; a new thread draws a new number from
  // the counter.
  std::thread([] { info("t", "c"); }).join();
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(number_of(got[0]), number_of(got[1]));
  EXPECT_NE(number_of(got[0]), number_of(got[2]));
}

TEST_F(LogCapture, InitTakesTheVariableWhenValidElseTheDefault) {
  ::setenv("KESTRUM_LOG", "kestrum_hash=trace", 1);
  // The variable wins over a valid default: under "error" the Error event for kestrum_core would
  // be on, but the variable has no bare level.
  ASSERT_TRUE(init("error").has_value());
  EXPECT_TRUE(enabled(Level::Trace, "kestrum_hash"));
  EXPECT_FALSE(enabled(Level::Error, "kestrum_core"));

  ::setenv("KESTRUM_LOG", "nonsense", 1);
  ASSERT_TRUE(init("warn").has_value());
  EXPECT_TRUE(enabled(Level::Warn, "kestrum_core"));
  EXPECT_FALSE(enabled(Level::Info, "kestrum_core"));

  ::unsetenv("KESTRUM_LOG");
  // With the variable gone and a bad default, init still installs "info" and returns the parse
  // error.
  auto bad = init("shout");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid log level in directive \"shout\"");
  EXPECT_TRUE(enabled(Level::Info, "kestrum_core"));
  EXPECT_FALSE(enabled(Level::Debug, "kestrum_core"));
}

TEST(LogStdout, DefaultWriterPrintsEachLineAsIs) {
  set_colour(Colour::Off);
  ::testing::internal::CaptureStdout();
  // No fixture here, so the line goes through write_stdout. The braces would not survive if the
  // line were treated as a format string.
  info("t", "braces {} stay", {{"k", "{0}"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_colour(Colour::On);
  ASSERT_GE(out.size(), 28u);
  EXPECT_TRUE(out.ends_with(" t: braces {} stay k={0}\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LogCapture, NoColorSetAndNonEmptyTurnsColourOff) {
  ::setenv("NO_COLOR", "", 1);
  // init overrides the colour the fixture turned off: NO_COLOR set but empty counts as not set, so
  // the escapes come back.
  ASSERT_TRUE(init("info").has_value());
  info("t", "coloured");
  ::setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(init("info").has_value());
  info("t", "plain");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(got[1].find('\x1b'), std::string::npos);
}

} // namespace
} // namespace platform::log
