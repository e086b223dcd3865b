#include "kestrum-watcher/notify_watcher.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/watch_events.hpp"

#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_watcher {

namespace {

using namespace kestrum_testing;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A watcher with the default ignore rules over a fresh temporary tree.
class NotifyWatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto w = NotifyWatcher::create(std::make_shared<IgnoreFilter>(IgnoreFilter::with_defaults()));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_.emplace(std::move(*w));
    events_.emplace(*watcher_->take_events());
  }
  void TearDown() override {
    events_.reset();
    watcher_.reset();
  }

  std::string make_dir(const std::string& rel) {
    fs::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }
  void watch(const std::string& dir) {
    auto r = watcher_->watch(dir);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Created, written and closed in one go.
  static void put(const std::string& path, const std::string& text = "int x;\n") {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::vector<WatchEvent> wrote(const std::string& p) {
    return {created(p), modified(p), modified(p)};
  }

  // The events queued before a marker file appears in the watched directory `dir`, the marker's
  // own left out. Kernel order is kept, so everything earlier has arrived by then.
  std::vector<WatchEvent> drain_until_marker(const std::string& dir) {
    std::string marker = dir + "/zz-marker-" + std::to_string(markers_++);
    put(marker);
    std::vector<WatchEvent> out;
    for (;;) {
      auto e = events_->blocking_recv_for(std::chrono::seconds(10));
      if (!e) {
        ADD_FAILURE() << "no marker event";
        return out;
      }
      if (*e == created(marker)) break;
      out.push_back(std::move(*e));
    }
    // The marker's own write and close follow its creation.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(events_->blocking_recv_for(std::chrono::seconds(10)), modified(marker));
    return out;
  }

  kestrum_testing::TempDir tmp_{"notify-watcher"};
  std::string root_ = tmp_.path().string();
  std::optional<NotifyWatcher> watcher_;
  std::optional<WatchEventReceiver> events_;
  int markers_ = 0;
};

TEST_F(NotifyWatcherTest, CreateModifyAttributesDelete) {
  std::string d = make_dir("src");
  put(d + "/old.c");
  watch(d);

  put(d + "/new.c");
  { std::ofstream(d + "/old.c", std::ios::app) << "more"; }
  ::chmod((d + "/old.c").c_str(), 0600);
  fs::remove(d + "/new.c");
  std::vector<WatchEvent> want = wrote(d + "/new.c");
  want.insert(want.end(), {modified(d + "/old.c"), modified(d + "/old.c"), modified(d + "/old.c"),
                           removed(d + "/new.c")});
  EXPECT_EQ(drain_until_marker(d), want);
}

TEST_F(NotifyWatcherTest, WriteThroughAMappingIsSeenAtClose) {
  std::string d = make_dir("src");
  put(d + "/mapped.h", "0123456789");
  watch(d);
  int fd = ::open((d + "/mapped.h").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  static_cast<char*>(map)[0] = 'X';
  ::msync(map, 10, MS_SYNC);
  ::munmap(map, 10);
  ::close(fd);
  EXPECT_THAT(drain_until_marker(d), ElementsAre(modified(d + "/mapped.h")));
}

TEST_F(NotifyWatcherTest, RenamesWithinAcrossAndOutOfWatchedDirectories) {
  std::string a = make_dir("a"), b = make_dir("b"), hidden = make_dir("a/target");
  put(a + "/one.c");
  put(a + "/two.c");
  put(a + "/three.o");
  put(hidden + "/gen.h");
  watch(a);
  watch(b);
  fs::rename(a + "/one.c", a + "/uno.c");
  fs::rename(a + "/two.c", b + "/two.c");
  fs::rename(hidden + "/gen.h", a + "/gen.h"); // from an ignored directory into a watched one
  fs::rename(a + "/three.o", a + "/build");    // onto an ignored name
  EXPECT_THAT(drain_until_marker(a), ElementsAre(WatchEvent::Moved{a + "/one.c", a + "/uno.c"},
                                                 WatchEvent::Moved{a + "/two.c", b + "/two.c"},
                                                 created(a + "/gen.h"), removed(a + "/three.o")));
}

TEST_F(NotifyWatcherTest, IgnoreRulesApplyBelowTheWatchedDirectoryOnly) {
  // The project itself lives under a directory named "build": it is still watched.
  std::string d = make_dir("build/project");
  watch(d);
  fs::create_directory(d + "/.git");
  fs::create_directory(d + "/target");
  fs::create_directory(d + "/buildtools");
  put(d + "/main.rs");
  std::vector<WatchEvent> want = {created(d + "/buildtools")};
  for (auto& e : wrote(d + "/main.rs")) want.push_back(e);
  EXPECT_EQ(drain_until_marker(d), want);
}

TEST_F(NotifyWatcherTest, DeletedAndRecreatedDirectoryReportsAgain) {
  std::string parent = make_dir("p");
  std::string d = make_dir("p/w");
  watch(parent);
  watch(d);
  fs::remove(d);
  EXPECT_THAT(drain_until_marker(parent), ElementsAre(removed(d), removed(d)));
  fs::create_directory(d);
  EXPECT_THAT(drain_until_marker(parent), ElementsAre(created(d)));
  put(d + "/again.c");
  EXPECT_EQ(drain_until_marker(d), wrote(d + "/again.c"));
}

// `mv checkout checkout.bak && mkdir checkout`: the watch on checkout/src must not go on
// reporting checkout.bak/src under the old name; the move is a rescan, and the new checkout/src is
// watched from the moment it exists, whether watched again or not.
TEST_F(NotifyWatcherTest, RenamedParentIsARescanAndTheNewDirectoryIsWatched) {
  std::string side = make_dir("side");
  std::string d = make_dir("checkout/src");
  watch(side);
  watch(d);
  fs::rename(root_ + "/checkout", root_ + "/checkout.bak");
  fs::create_directory(root_ + "/checkout");
  EXPECT_THAT(drain_until_marker(side), ElementsAre(WatchEvent{WatchEvent::Rescan{}}));
  put(root_ + "/checkout.bak/src/old.c");
  fs::create_directory(d);
  EXPECT_THAT(drain_until_marker(side), IsEmpty()); // armed by now: the kernel keeps order
  put(d + "/new.c");
  EXPECT_EQ(drain_until_marker(d), wrote(d + "/new.c"));
  watch(d); // the same directory still: nothing more
  put(d + "/again.c");
  EXPECT_EQ(drain_until_marker(d), wrote(d + "/again.c"));
}

TEST_F(NotifyWatcherTest, ForcedOverflowIsExactlyOneRescan) {
  std::string d = make_dir("src");
  watch(d);
  // Kernel queue overflow records carry watch id -1 and no name.
  watcher_->file_events().feed_records(platform::encode_inotify_record(-1, IN_Q_OVERFLOW, 0, ""));
  EXPECT_EQ(events_->blocking_recv_for(std::chrono::seconds(10)), WatchEvent{WatchEvent::Rescan{}});
  put(d + "/after.c");
  EXPECT_EQ(drain_until_marker(d), wrote(d + "/after.c"));
}

TEST_F(NotifyWatcherTest, FailedWatchReturnsIoErrorAndOthersKeepRunning) {
  std::string d = make_dir("src");
  watch(d);
  auto missing = watcher_->watch(root_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, kestrum_core::Error::Kind::Io);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
  watch(d); // again: no second watch, one event per change
  put(d + "/still.c");
  EXPECT_EQ(drain_until_marker(d), wrote(d + "/still.c"));
}

TEST(NotifyWatcherHandler, ErrorIsLoggedAndQueuedAndClosedQueueDropsSilently) {
  std::vector<std::string> lines;
  std::mutex mu;
  platform::log::set_filter(*platform::log::Filter::parse("warn"));
  platform::log::set_colour(platform::log::Colour::Off);
  platform::log::set_writer([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto [sender, receiver] = platform::unbounded_queue<WatchEvent>();
  HandlerState state{std::make_shared<IgnoreFilter>(IgnoreFilter::with_defaults()), sender};
  handle_notification(state, std::unexpected(platform::FileEventError{"queue read failed"}));
  EXPECT_EQ(receiver.try_recv(), WatchEvent{WatchEvent::Error{"queue read failed"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".* WARN [0-9]+ kestrum_watcher::notify_watcher: "
                                                "watcher error: queue read failed"));

  { auto gone = std::move(receiver); }
  platform::FileEvent e;
  e.kind = platform::FileEventKind::Create;
  e.paths = {{"/p", "a"}, {"/p", "b"}};
  handle_notification(state, e); // nobody reads: nothing happens
  platform::log::set_writer({});
}

} // namespace
} // namespace kestrum_watcher
