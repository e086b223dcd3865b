// Restarts and starts that cannot go on: a daemon started while the one before it finishes its
// orderly stop (however that stop was asked for), and the one line a start that cannot use its
// cache folder prints instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

ToolReply compile_in(const TempHome& home, const fs::path& dir) {
  const Response r = exchange(home.endpoint(),
                              compile_ephemeral(ToolCall{"gcc",
                                                         {"-c", "a.c", "-o", "a.o"},
                                                         dir.native(),
                                                         {"PATH=/usr/bin:/bin"},
                                                         static_cast<std::uint32_t>(::getpid())}));
  const auto reply = tool_reply(r);
  if (!reply) throw std::runtime_error("no tool reply: " + error_text(r));
  return *reply;
}

// The stopping daemon frees its endpoint first and holds the index until its process ends: the
// next one, started at once, waits for the index instead of failing on its lock, and serves with
// the graph the old one saved (the unit it compiled is a hit). SIGHUP, the terminal of `make run`
// closed, stops as SIGTERM and SIGINT do.
TEST(Restart, ADaemonStartedWhileTheOldOneStopsServesWithItsGraph) {
  TempHome home;
  const fs::path proj = home.root() / "proj";
  fs::create_directories(proj);
  kestrum_testing::write_file(proj / "a.c", "int a(void) { return 41; }\n");
  auto old = std::make_unique<DaemonProcess>(home);
  ASSERT_TRUE(old->wait_listening()) << old->log_text();
  ASSERT_FALSE(compile_in(home, proj).cached);
  // Its payload is being written: the stop lets that job end.
  for (int i = 0; i < 1000 && fs::is_empty(home.cache() / "artifacts"); ++i)
    std::this_thread::sleep_for(20ms);
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    old->signal(sig);
    ASSERT_TRUE(old->wait_for_line("daemon server shutting down")) << old->log_text();
    auto next = std::make_unique<DaemonProcess>(home);
    EXPECT_EQ(old->wait_exit(), 0) << old->log_text();
    ASSERT_TRUE(next->wait_for_line("background artifact loading complete", 60s))
        << next->log_text();
    EXPECT_EQ(next->count_lines("Database already open"), 0u) << next->log_text();
    EXPECT_EQ(next->count_lines("loaded depgraph from disk contexts=1"), 1u) << next->log_text();
    EXPECT_TRUE(compile_in(home, proj).cached) << next->log_text();
    old = std::move(next);
  }
  EXPECT_EQ(old->stop(StopBy::Shutdown, home.endpoint()), 0);
}

// The index held as a daemon that has stopped serving holds it: one line, then the start goes on
// once the lock is gone.
TEST(Restart, AStartWaitsForAnIndexStillHeldAndSaysSo) {
  TempHome home;
  fs::create_directories(home.cache());
  const int held = ::open(home.index_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_for_line("the artifact index " + home.index_file().native() +
                              " is still held by a daemon that is stopping: waiting up to 30 s "
                              "for it"))
      << d.log_text();
  ::close(held);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  EXPECT_EQ(d.count_lines("waiting up to"), 1u) << d.log_text();
  EXPECT_EQ(status(home.endpoint()).artifact_count, 0u);
  EXPECT_EQ(d.stop(StopBy::Shutdown, home.endpoint()), 0);
}

// Unmounts the file system at `dir` when it goes.
struct Mounted {
  fs::path dir;
  bool mounted = false;
  ~Mounted() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// A start whose HOME or cache folder cannot serve ends with exit 1 and one line that names what
// is wrong, before anything binds; what was there stays as it was.
TEST(Start, ACacheFolderThatCannotServeSaysWhy) {
  const std::string set_home = "; set HOME to a directory this user can write";
  const struct {
    const char* what;
    std::function<bool(const TempHome&, Mounted&)> make; // false: cannot be made here
    std::function<std::string(const TempHome&)> said;
  } cases[] = {
      {"HOME missing", [](const TempHome& h, Mounted&) { return fs::remove_all(h.home()) > 0; },
       [&](const TempHome& h) {
         return "HOME (" + h.home().native() +
                ") does not exist or is not a directory: the "
                "cache folder " +
                h.cache().native() + " cannot be made there" + set_home;
       }},
      {"HOME a file",
       [](const TempHome& h, Mounted&) {
         fs::remove_all(h.home());
         kestrum_testing::write_file(h.home(), "x");
         return true;
       },
       [&](const TempHome& h) {
         return "HOME (" + h.home().native() + ") does not exist or is not a directory";
       }},
      {"HOME read-only",
       [](const TempHome& h, Mounted& m) {
         m.dir = h.home();
         m.mounted = ::mount("tmpfs", h.home().c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
         return m.mounted;
       },
       [&](const TempHome& h) {
         return "cannot make the cache folder " + h.cache().native() +
                ": Read-only file system (os error 30) — HOME (" + h.home().native() +
                ") is not writable" + set_home;
       }},
      {"cache folder a file",
       [](const TempHome& h, Mounted&) {
         kestrum_testing::write_file(h.cache(), "x");
         return true;
       },
       [](const TempHome& h) {
         return "the cache folder " + h.cache().native() +
                " is not a directory: move it away, and the daemon makes a new one";
       }},
      {"index a directory",
       [](const TempHome& h, Mounted&) { return fs::create_directories(h.index_file()); },
       [](const TempHome& h) {
         return "the artifact index " + h.index_file().native() +
                " is a directory, not a file: move it away, and the daemon makes a new index";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Mounted mounted;
    if (!c.make(home, mounted)) {
      std::cerr << c.what << ": cannot be made here (" << std::strerror(errno) << "), skipped\n";
      continue;
    }
    DaemonProcess d(home);
    EXPECT_EQ(d.wait_exit(), 1) << d.log_text();
    d.finish_output();
    EXPECT_NE(d.log_text().find(c.said(home)), std::string::npos) << d.log_text();
    EXPECT_EQ(d.count_lines("failed to bind"), 0u) << d.log_text();
    EXPECT_FALSE(fs::exists(home.endpoint())) << "nothing bound";
  }
}

} // namespace
} // namespace e2e
