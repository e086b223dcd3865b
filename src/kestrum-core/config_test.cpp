/*
 * Tests the default settings, the path layout, the parsing of process ids and the clean-up of
 * stale depfile directories. The environment tests change HOME and USERPROFILE for the whole
 * process. The clean-up tests use a temporary directory, process ids of children that have already
 * ended, and a log writer that collects the messages for comparison.
 */
#include "kestrum-core/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_core::config {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts the old values back.
class EnvGuard {
public:
  // A null `value` clears the variable. The old value has to be recorded before the change.
  void set(const char* name, const char* value) {
    remember(name);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    // Copies the text, because the pointer from getenv may not survive the setenv that follows. An
    // absent value stands for an unset variable, as distinct from an empty one.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Config, DefaultsAndLayout) {
  const Config c = Config::default_config();
  EXPECT_EQ(c.disk_budget_bytes, 10'737'418'240u);
  EXPECT_EQ(c.disk_gc_interval_secs, 300u);
  EXPECT_EQ(c.memory_budget_bytes, 1'073'741'824u);
  EXPECT_EQ(c.memory_eviction_interval_secs, 30u);

  EnvGuard env;
  // The default roots are evaluated at each call, so setting HOME here affects all calls below.
  // The trailing "/" must not show up in the results.
  env.set("HOME", "/Users/me/");
  EXPECT_EQ(default_cache_dir().path(), "/Users/me/.kestrum");
  EXPECT_EQ(depfile_dir().path(), "/Users/me/.kestrum/tmp/depfiles");
  EXPECT_EQ(index_path().path(), "/Users/me/.kestrum/index.vora");
  EXPECT_EQ(artifacts_dir().path(), "/Users/me/.kestrum/artifacts");
  EXPECT_EQ(crash_dump_dir().path(), "/Users/me/.kestrum/crashes");
  EXPECT_EQ(log_dir().path(), "/Users/me/.kestrum/logs");
  EXPECT_EQ(tmp_dir().path(), "/Users/me/.kestrum/tmp");
  EXPECT_EQ(depgraph_dir().path(), "/Users/me/.kestrum/depgraph");
  EXPECT_EQ(log_dir(NormalizedPath("/c")).path(), "/c/logs");
}

TEST(Config, CacheRootFallbacks) {
  EnvGuard env;
  env.set("HOME", nullptr);
  env.set("USERPROFILE", "/profiles/me");
  EXPECT_EQ(default_cache_dir().path(), "/profiles/me/.kestrum");
  env.set("USERPROFILE", nullptr);
  EXPECT_EQ(default_cache_dir().path(), ".kestrum");
  // HOME is set but empty, so it is used, and the root becomes relative to the working directory.
  env.set("HOME", "");
  EXPECT_EQ(default_cache_dir().path(), ".kestrum");
  // The byte 0xFF never occurs in valid UTF-8, so this HOME is passed over in favour of
  // USERPROFILE.
  env.set("HOME", "/bad\xFF");
  env.set("USERPROFILE", "/good");
  EXPECT_EQ(default_cache_dir().path(), "/good/.kestrum");
}

TEST(Config, DepfileDirPidParsing) {
  // 4294967295 is the largest 32-bit value and passes; one more is rejected. Only one leading "+"
  // is dropped, so "++1" fails on the second, and "+-1" has no digits before its dash.
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"123-0", 123}, {"123", 123},  {"+123-x", 123},      {"4294967295-1", 4294967295u},
      {"-5", {}},     {"abc-1", {}}, {"4294967296-0", {}}, {"12a-0", {}},
      {"+", {}},      {"", {}},      {"+-1", {}},          {"++1", {}},
  };
  for (auto [name, pid] : cases) EXPECT_EQ(depfile_dir_pid(name), pid) << name;
}

// A process id that just ended: a child that exited and was reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // Leaves without running exit handlers or flushing buffers copied from the test process.
  if (child == 0) ::_exit(0);
  // Reaping matters: until it is waited for, an ended child still holds its process id and may
  // pass for a live one.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Gives each test an empty "depfiles" directory under a temporary root and captures log lines in
// `lines_`. The log writer and colour setting are global, so TearDown has to reset them.
class StaleDepfiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = root_ / "depfiles";
    fs::create_directories(dir_);
    platform::log::set_colour(platform::log::Colour::Off);
    platform::log::set_writer([this](std::string_view l) {
      std::lock_guard lock(mu_);
      // The level and what follows the thread number: " INFO kestrum_core::config: ...".
      const std::string line(l);
      // Relies on fixed columns: the five characters from 28 are the padded level, such as "
      // INFO". The search from 34 starts past it and cuts through the next space, which drops the
      // thread number.
      lines_.push_back(line.substr(28, 5) + " " + line.substr(line.find(' ', 34) + 1));
    });
  }
  void TearDown() override {
    // The writer holds `this`, so it must go before the fixture is destroyed.
    platform::log::set_writer({});
    platform::log::set_colour(platform::log::Colour::On);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec); // so that the directory can go
  }
  // The nested file makes the directory non-empty at two levels, so only a recursive removal
  // succeeds.
  void make_dir(const std::string& name) {
    fs::create_directories(dir_ / name / "inner");
    std::ofstream(dir_ / name / "inner" / "x.d") << "x.o: x.c\n";
  }
  // Returns a copy taken under the lock that the writer also holds.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  kestrum_testing::TempDir tmp_{"kestrum-depfiles"};
  // Initialised from `tmp_`, which must therefore be declared first.
  fs::path root_ = tmp_.path(), dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StaleDepfiles, RemovesOnlyDirectoriesOfEndedProcesses) {
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  make_dir(dead + "-0");
  make_dir("+" + dead + "-x");
  make_dir(dead);
  make_dir(self + "-3"); // this process is alive
  make_dir("-5");
  make_dir("abc-1");
  make_dir("4294967296-0");
  make_dir("12a-0");
  make_dir("bad\xFF-0");
  // The name carries an ended process id, so only the check for a directory keeps this entry.
  std::ofstream(dir_ / (dead + "-9")) << "a plain file stays";

  // The three are the plain form, the form with a "+" and the bare number.
  EXPECT_EQ(cleanup_stale_depfile_dirs(NormalizedPath(dir_.native())), 3u);
  for (const auto& gone : {dead + "-0", "+" + dead + "-x", dead})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  for (const std::string& kept :
       {self + "-3", std::string("-5"), std::string("abc-1"), std::string("4294967296-0"),
        std::string("12a-0"), std::string("bad\xFF-0"), dead + "-9"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  const auto got = messages();
  // One message per removed directory; skipped entries are silent.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].substr(0, 5), " INFO");
  // Directory listing order is unspecified, so each message is compared only up to the parent
  // path.
  for (const auto& m : got) {
    EXPECT_NE(m.find("kestrum_core::config: removed stale depfile dir path=" + dir_.native() + "/"),
              std::string::npos)
        << m;
  }
}

TEST_F(StaleDepfiles, LinkToADirectoryIsRemovedAsALink) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "precious") << "data";
  const std::string name = std::to_string(dead_pid()) + "-0";
  fs::create_directory_symlink(outside, dir_ / name);

  EXPECT_EQ(cleanup_stale_depfile_dirs(NormalizedPath(dir_.native())), 1u);
  // symlink_status looks at the link itself, so a link left dangling would still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious"));
}

TEST_F(StaleDepfiles, MissingDirectoryCountsNothing) {
  EXPECT_EQ(cleanup_stale_depfile_dirs(NormalizedPath((root_ / "absent").native())), 0u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(StaleDepfiles, RemovalFailureIsLoggedAndNotCounted) {
  const std::string name = std::to_string(dead_pid()) + "-0";
  make_dir(name);
  // Lets other users enter and list the root, so that the child can still reach the directories
  // after it gives up root.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // The clean-up runs in a child without the right to delete: as another user when we are
  // root (who may delete anything), else through a read-only directory.
  const pid_t child = ::fork();
  // Changing the user cannot be undone, hence the separate process. The child has its own copy of
  // the fixture, so it must inspect its messages itself and report by exit status: 0 for success,
  // 1 for a wrong result, 90 when the user could not be changed.
  if (child == 0) {
    if (::geteuid() == 0) {
      // The group goes first, because a process that has given up root may no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    } else {
      ::chmod((dir_ / name).c_str(), 0500);
      ::chmod((dir_ / name / "inner").c_str(), 0500);
    }
    const auto removed = cleanup_stale_depfile_dirs(NormalizedPath(dir_.native()));
    const auto got = messages();
    const bool logged = got.size() == 1 && got[0].starts_with(" WARN") &&
                        got[0].find("kestrum_core::config: failed to remove stale depfile dir: "
                                    "Permission denied (os error 13) path=") != std::string::npos;
    if (removed != 0 || !logged) {
      for (const auto& l : got) std::fprintf(stderr, "child logged: %s\n", l.c_str());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Must hold before the exit status is read, since a child ended by a signal has none.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "cannot change to another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::error_code ec;
  // The child may have taken write permission from these two directories; restoring it lets the
  // temporary tree be deleted.
  fs::permissions(dir_ / name / "inner", fs::perms::owner_all, ec);
  fs::permissions(dir_ / name, fs::perms::owner_all, ec);
  EXPECT_TRUE(fs::exists(dir_ / name));
}

} // namespace
} // namespace kestrum_core::config
