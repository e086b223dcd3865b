#include "platform/file_events.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/inotify_watches.hpp"
#include "platform/panic.hpp"
#include "testing/panic_recorder.hpp"
#include "testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One notification as a short text, so that a whole sequence compares in one assertion.
std::string describe(const FileNotification& n) {
  if (!n) return "error " + n.error().text;
  const FileEvent& e = *n;
  if (e.flag == FileEventFlag::Rescan) return "rescan";
  static const char* kinds[] = {"access", "create", "modify", "remove", "other"};
  static const char* modifies[] = {"any", "data", "metadata", "name", "other"};
  static const char* renames[] = {"any", "to", "from", "both", "other"};
  std::string s = kinds[static_cast<int>(e.kind)];
  if (e.kind == FileEventKind::Modify) s += std::string(":") + modifies[static_cast<int>(e.modify)];
  if (e.modify == ModifyKind::Name) s += std::string(":") + renames[static_cast<int>(e.rename)];
  for (const auto& p : e.paths) s += " " + p.full();
  return s;
}

class FileEventsTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto src = FileEventSource::start([this](FileNotification n) {
      std::lock_guard lock(mu_);
      seen_.push_back(describe(n));
      cv_.notify_all();
    });
    ASSERT_TRUE(src.has_value()) << src.error().message();
    source_ = std::move(*src);
  }
  void TearDown() override {
    source_.reset();
    ::umount2((root_ / "mnt").c_str(), MNT_DETACH); // left mounted only by a failed test
  }

  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  void watch(const std::string& d) {
    auto r = source_->watch(d);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Create, write and close: the kernel reports create, modify and close-after-write.
  static void write_file(const std::string& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::vector<std::string> written(const std::string& p) {
    return {"create " + p, "modify:data " + p, "modify:data " + p};
  }

  // Everything seen before the creation of a marker file in `marker_dir` (a watched
  // directory), marker events left out: the kernel keeps order, so all earlier events are in.
  std::vector<std::string> settle(const std::string& marker_dir) {
    std::string marker = marker_dir + "/marker-" + std::to_string(marker_count_++);
    write_file(marker);
    std::string want = "create " + marker;
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(
        lock, 10s, [&] { return std::find(seen_.begin(), seen_.end(), want) != seen_.end(); });
    EXPECT_TRUE(ok) << "the marker event never came";
    std::vector<std::string> out;
    for (auto& s : seen_) {
      if (s == want) break;
      if (s.find("/marker-") == std::string::npos) out.push_back(s);
    }
    seen_.clear();
    return out;
  }

  kestrum_testing::TempDir tmp_{"file-events"};
  fs::path root_ = tmp_.path();
  std::unique_ptr<FileEventSource> source_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  int marker_count_ = 0;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(FileEventsTest, ReportsChangesOfDirectEntriesButNeverReadsOrDeeperLevels) {
  std::string d = dir("w");
  write_file(d + "/old");
  dir("w/sub");
  watch(d);
  {
    std::ifstream in(d + "/old");
    std::string s;
    in >> s;
  }
  write_file(d + "/sub/deep");
  EXPECT_THAT(settle(d), IsEmpty());

  int fd = ::open((d + "/a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hi", 2), 2);
  ::close(fd);
  ::chmod((d + "/a").c_str(), 0600);
  ::unlink((d + "/a").c_str());
  EXPECT_THAT(settle(d), ElementsAre("create " + d + "/a", "modify:data " + d + "/a",
                                     "modify:data " + d + "/a", "modify:metadata " + d + "/a",
                                     "remove " + d + "/a"));
}

// Whatever the kernel queued before the wait is with the handler once it returns; and each
// arming of a directory is numbered after the ones before it.
TEST_F(FileEventsTest, AWaitReturnsOnceEveryRecordQueuedBeforeItWasHandled) {
  const std::string d = dir("w");
  watch(d);
  const auto armed = source_->armed();
  const auto first = armed->armed_at(d);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, armed->generation());
  const std::string e = dir("e");
  watch(e);
  ASSERT_TRUE(armed->armed_at(e));
  EXPECT_GT(*armed->armed_at(e), *first);
  EXPECT_FALSE(armed->armed_at(path("never")));

  const auto probe = source_->probe();
  for (int i = 0; i < 20; ++i) {
    const std::string p = d + "/f" + std::to_string(i);
    write_file(p);
    ASSERT_TRUE(probe->wait_handled(10s)) << i;
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(seen_.begin(), seen_.end(), "create " + p), seen_.end()) << i;
  }
  settle(d);
}

TEST_F(FileEventsTest, PairsBothHalvesOfARenameAcrossWatchedDirectories) {
  std::string a = dir("a"), b = dir("b"), outside = dir("outside");
  for (auto* n : {"/f1", "/f2", "/f3"}) write_file(a + n);
  write_file(outside + "/in");
  watch(a);
  watch(b);
  fs::rename(a + "/f1", a + "/g1");
  fs::rename(a + "/f2", b + "/g2");
  fs::rename(outside + "/in", a + "/in");
  fs::rename(a + "/f3", outside + "/f3");
  EXPECT_THAT(settle(a),
              ElementsAre("modify:name:both " + a + "/f1 " + a + "/g1",
                          "modify:name:both " + a + "/f2 " + b + "/g2",
                          "modify:name:to " + a + "/in", "modify:name:from " + a + "/f3"));
}

TEST_F(FileEventsTest, WatchIsIdempotentAndReturnsTheCanonicalDirectory) {
  std::string d = dir("w");
  fs::create_directory_symlink(d, root_ / "link");
  auto first = source_->watch(path("link"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, d);
  watch(d);
  watch(d + "/.");
  write_file(d + "/f");
  EXPECT_EQ(settle(d), written(d + "/f"));
}

TEST_F(FileEventsTest, FailuresCarryTheSystemText) {
  write_file(path("file"));
  auto missing = source_->watch(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto file = source_->watch(path("file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "Not a directory (os error 20)");

  // The limits cannot be lowered without changing the whole machine; their texts are checked.
  EXPECT_THAT(inotify_watch_error(ENOSPC).message(),
              ::testing::MatchesRegex("No space left on device \\(os error 28\\): the limit of "
                                      "inotify watches per user \\(fs.inotify.max_user_watches = "
                                      "[0-9]+\\) was reached"));
  EXPECT_THAT(inotify_init_error(EMFILE).message(),
              ::testing::StartsWith("Too many open files (os error 24): the limit of inotify "
                                    "instances per user (fs.inotify.max_user_instances = "));
}

TEST_F(FileEventsTest, SyntheticOverflowRecordIsExactlyOneRescanInOrder) {
  std::string d = dir("w");
  watch(d);
  write_file(d + "/before");
  settle(d);
  std::vector<std::byte> records = encode_inotify_record(-1, IN_Q_OVERFLOW, 0, "");
  auto stale = encode_inotify_record(9999, IN_CREATE, 0, "ghost"); // nobody holds watch 9999
  records.insert(records.end(), stale.begin(), stale.end());
  source_->feed_records(records);
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s,
                 [&] { return std::find(seen_.begin(), seen_.end(), "rescan") != seen_.end(); });
  }
  EXPECT_THAT(settle(d), ElementsAre("rescan"));
}

TEST_F(FileEventsTest, DeletedDirectoryIsWatchedAgainWhenItReappears) {
  std::string parent = dir("p");
  std::string d = dir("p/w");
  watch(parent);
  watch(d);
  fs::remove(d);
  EXPECT_THAT(settle(parent), ::testing::UnorderedElementsAre("remove " + d, "remove " + d));

  // Re-created with an entry before the watch can be armed again: the entry is reported.
  fs::create_directory(d);
  write_file(d + "/early");
  auto events = settle(parent);
  EXPECT_EQ(events.front(), "create " + parent + "/w");
  EXPECT_THAT(events, ::testing::Contains("create " + d + "/early"));
  write_file(d + "/later");
  EXPECT_EQ(settle(d), written(d + "/later"));
}

TEST_F(FileEventsTest, DirectoryGoneWithItsParentsIsWatchedAgainLevelByLevel) {
  std::string d = dir("a/b/c");
  std::string side = dir("side");
  watch(d);
  watch(side);
  fs::remove_all(path("a"));
  EXPECT_THAT(settle(side), ElementsAre("remove " + d));
  fs::create_directories(d);
  write_file(d + "/f");
  settle(side);
  write_file(d + "/g");
  auto events = settle(d);
  EXPECT_THAT(events, ::testing::Contains("create " + d + "/g"));
}

TEST_F(FileEventsTest, MovedDirectorySendsRescanAndIsReArmedWhenMovedBack) {
  std::string d = dir("w");
  std::string side = dir("side");
  write_file(d + "/kept");
  watch(d);
  watch(side);
  fs::rename(d, path("elsewhere"));
  EXPECT_THAT(settle(side), ElementsAre("rescan"));
  write_file(path("elsewhere/unseen")); // not at the watched path any more: not reported
  fs::rename(path("elsewhere"), d);
  EXPECT_THAT(settle(side), ElementsAre("create " + d + "/kept " + d + "/unseen"));
  write_file(d + "/after");
  EXPECT_EQ(settle(d), written(d + "/after"));
}

// A directory above a watched one is renamed and the path made again: the old watch would go on
// reporting the moved directory under the old name. The move must count as one of the watched
// directory itself: a rescan, then edits in the new directory are reported and the old one's not.
TEST_F(FileEventsTest, RenamedParentEndsTheOldWatchAndArmsTheNewDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> watched; // relative to the test root
    const char* moved;                // renamed to moved + ".old"
    std::vector<std::string> made;    // directories made again after the move, in order
    const char* edited;               // where the later edit happens
  } cases[] = {
      {"parent", {"proj/src"}, "proj", {"proj/src"}, "proj/src"},
      {"grandparent", {"a/b/c"}, "a", {"a/b/c"}, "a/b/c"},
      {"checkout and its subdirectory",
       {"checkout", "checkout/src"},
       "checkout",
       {"checkout", "checkout/src"},
       "checkout/src"},
      {"two levels, the upper one moved",
       {"top/mid", "top/mid/low"},
       "top",
       {"top/mid/low"},
       "top/mid/low"},
  };
  std::string side = dir("side");
  watch(side);
  // Names that only begin like a moved directory are no part of its move.
  for (const auto& c : cases) {
    std::string sibling = dir(std::string(c.moved) + "x");
    write_file(sibling + "/kept");
    watch(sibling);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& w : c.watched) watch(dir(w));
    write_file(path(c.watched.back()) + "/before");
    settle(side);

    fs::rename(path(c.moved), path(std::string(c.moved) + ".old"));
    for (const auto& m : c.made) fs::create_directories(path(m));
    auto after_move = settle(side);
    ASSERT_FALSE(after_move.empty());
    EXPECT_EQ(after_move.front(), "rescan");
    EXPECT_EQ(std::count(after_move.begin(), after_move.end(), "rescan"), 1);
    // Only what the new directories hold is reported: nothing of the moved ones or of others.
    for (const auto& e : after_move)
      EXPECT_TRUE(e == "rescan" || e.starts_with("create " + path(c.moved) + "/")) << e;

    std::string old_edit = path(std::string(c.moved) + ".old") +
                           path(c.edited).substr(path(c.moved).size()) + "/stale";
    write_file(old_edit);
    std::string edit = path(c.edited) + "/later";
    write_file(edit);
    EXPECT_EQ(settle(path(c.edited)), written(edit));
  }
}

// A directory some process holds open (its working directory, an open descriptor) is deleted
// without any record on its own watch: the kernel tells of it only when the last holder lets go.
// The parent's record of the deletion (or of a directory renamed over it) must end the watch,
// and the directory made again under the same path is watched. Its entries all went with their
// own records, so nothing calls for a rescan.
TEST_F(FileEventsTest, DirectoryDeletedWhileHeldOpenIsWatchedAgainWhenMadeAgain) {
  struct Case {
    const char* name;
    const char* watched; // relative to the test root
    const char* held;    // the directory kept open while it is deleted
    // Deletes `held` (and what it must to get there) and makes `watched` again.
    void (*replace)(const fs::path& root);
  } cases[] = {
      {"watched directory deleted", "a/w", "a/w",
       [](const fs::path& root) {
         fs::remove(root / "a/w/f");
         fs::remove(root / "a/w");
         fs::create_directory(root / "a/w");
       }},
      {"empty watched directory renamed over", "b/w", "b/w",
       [](const fs::path& root) {
         fs::remove(root / "b/w/f");
         fs::create_directory(root / "b/new");
         fs::rename(root / "b/new", root / "b/w");
       }},
      {"parent deleted after the watched one", "c/p/w", "c/p",
       [](const fs::path& root) {
         fs::remove_all(root / "c/p");
         fs::create_directories(root / "c/p/w");
       }},
  };
  std::string side = dir("side");
  watch(side);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir(c.watched);
    write_file(d + "/f");
    watch(d);
    settle(side);
    const int held = ::open(path(c.held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::vector<std::string> gone;
    if (std::string(c.held) != c.watched) {
      // The watched directory goes first, and the watcher guards the held parent meanwhile.
      fs::remove_all(d);
      gone = settle(side);
    }
    c.replace(root_);
    for (auto& e : settle(side)) gone.push_back(std::move(e));
    EXPECT_THAT(gone, ::testing::Contains("remove " + d));
    write_file(d + "/later");
    auto events = settle(side);
    ::close(held);
    EXPECT_THAT(events, ::testing::Contains("create " + d + "/later"));
    EXPECT_THAT(events, ::testing::Not(::testing::Contains("rescan")));
  }
}

// A directory above a watched one is moved and a link to it put in its place; later the link is
// pointed elsewhere. The kernel tells nothing of a link's target changing, only of the link
// itself being replaced: that must count as a move of the watched directory (a rescan), and the
// directory the path now leads to is watched.
TEST_F(FileEventsTest, LinkAboveAWatchedDirectoryPointedElsewhereIsAMove) {
  struct Case {
    const char* name;
    void (*repoint)(const fs::path& link, const fs::path& target);
  } cases[] = {
      {"replaced in one rename (ln -sfn)",
       [](const fs::path& link, const fs::path& target) {
         fs::create_directory_symlink(target, link.string() + ".new");
         fs::rename(link.string() + ".new", link);
       }},
      {"removed and made again",
       [](const fs::path& link, const fs::path& target) {
         fs::remove(link);
         fs::create_directory_symlink(target, link);
       }},
  };
  std::string side = dir("side");
  watch(side);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "top" + std::to_string(n++);
    const std::string d = dir(top + "/p/w");
    dir(top + ".next/p/w");
    watch(d);
    fs::rename(path(top), path(top + ".old"));
    fs::create_directory_symlink(top + ".old", path(top));
    EXPECT_THAT(settle(side), ElementsAre("rescan"));
    write_file(d + "/through-the-link");
    EXPECT_EQ(settle(side), written(d + "/through-the-link"));

    c.repoint(path(top), top + ".next");
    auto repointed = settle(side);
    EXPECT_EQ(std::count(repointed.begin(), repointed.end(), "rescan"), 1);
    write_file(path(top + ".old/p/w/stale"));
    write_file(d + "/later");
    auto events = settle(side);
    EXPECT_THAT(events, ::testing::Contains("create " + d + "/later"));
    for (const auto& e : events) EXPECT_EQ(e.find("stale"), std::string::npos) << e;
  }
}

// A mount over a parent changes what the watched path names without any event. Watching the path
// again compares the directories and re-arms the watch.
TEST_F(FileEventsTest, WatchingAgainNoticesAParentCoveredByAMount) {
  std::string d = dir("mnt/src");
  std::string other = dir("other/src");
  std::string side = dir("side");
  watch(d);
  watch(side);
  if (::mount(path("other").c_str(), path("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << IoError::last().message();
  write_file(other + "/unseen");
  EXPECT_THAT(settle(side), IsEmpty()); // the kernel tells nothing of the mount
  watch(d);
  // What `watch` finds is handed over beside the kernel's records, not in order with them.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s,
                 [&] { return std::find(seen_.begin(), seen_.end(), "rescan") != seen_.end(); });
  }
  EXPECT_THAT(settle(side), ElementsAre("rescan", "create " + d + "/unseen"));
  write_file(d + "/after");
  EXPECT_EQ(settle(d), written(d + "/after"));
  ASSERT_EQ(::umount2(path("mnt").c_str(), MNT_DETACH), 0);
}

// What `watch` finds (here a mount over a parent, which the kernel reports nowhere) is handed to
// the event thread beside the kernel's records: until the handler has it, the probe must not
// report the queue drained, or a question asked right after the mount is answered from the
// directory that is no longer there.
TEST_F(FileEventsTest, ARescanFoundByWatchingAgainKeepsTheProbeFromDrainingUntilHandled) {
  std::string d = dir("mnt/src");
  dir("other/src");
  watch(d);
  const auto probe = source_->probe();
  auto rescans = [&] {
    std::lock_guard lock(mu_);
    return std::count(seen_.begin(), seen_.end(), "rescan");
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const bool mount = i % 2 == 0;
    if (mount && ::mount(path("other").c_str(), path("mnt").c_str(), nullptr, MS_BIND, nullptr)) {
      GTEST_SKIP() << "cannot bind-mount here: " << IoError::last().message();
    }
    if (!mount) {
      ASSERT_EQ(::umount2(path("mnt").c_str(), MNT_DETACH), 0);
    }
    const auto before = rescans();
    watch(d);
    // Read in this order: a drained probe means the handler already had the rescan.
    const bool drained = probe->drained();
    EXPECT_TRUE(!drained || rescans() > before) << "drained before the rescan was handled";
    ASSERT_TRUE(kestrum_testing::eventually([&] { return probe->drained(); }));
    EXPECT_EQ(rescans(), before + 1);
  }
}

TEST_F(FileEventsTest, UnmountSendsRescanAndTheDirectoryBelowIsWatched) {
  std::string d = dir("mnt");
  std::string side = dir("side");
  write_file(d + "/under");
  if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << IoError::last().message();
  watch(d);
  watch(side);
  write_file(d + "/on-tmpfs");
  settle(d);
  ASSERT_EQ(::umount2(d.c_str(), MNT_DETACH), 0);
  EXPECT_THAT(settle(side), ElementsAre("rescan", "create " + d + "/under"));
  write_file(d + "/after");
  EXPECT_EQ(settle(d), written(d + "/after"));
}

TEST(FileEventSource, AFailingHandlerCallIsReportedAndTheThreadGoesOn) {
  kestrum_testing::PanicRecorder recorder;
  std::mutex mu;
  std::vector<std::string> seen;
  auto source = FileEventSource::start([&](FileNotification n) {
    std::string text = describe(n);
    KESTRUM_INVARIANT(text != "rescan", "handler refused a rescan");
    std::lock_guard lock(mu);
    seen.push_back(text);
  });
  ASSERT_TRUE(source.has_value());
  auto overflow = encode_inotify_record(-1, IN_Q_OVERFLOW, 0, "");
  (*source)->feed_records(overflow);
  const kestrum_testing::TempDir tmp("file-events");
  const std::string root = tmp.path().string();
  ASSERT_TRUE((*source)->watch(root).has_value());
  fs::create_directory(root + "/sub");
  EXPECT_TRUE(kestrum_testing::eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  source->reset();
  EXPECT_EQ(seen, std::vector<std::string>{"create " + root + "/sub"});
  ASSERT_EQ(recorder.reports().size(), 1u);
  EXPECT_EQ(recorder.reports()[0].message, "handler refused a rescan");
}

// A real kernel queue overflow: while the event thread is held up, more records pile up than the
// kernel keeps, and the record telling that the watched directory went away (deleted, or moved
// with its parent) is among those it drops. The watcher must still find out that the watch is
// gone and arm the directory that replaced it.
TEST(FileEventSource, RealOverflowLosingTheRecordOfALostWatchStillReArmsTheDirectory) {
  struct Case {
    const char* name;
    void (*replace)(const std::string& root, const std::string& d);
  } cases[] = {
      {"deleted and made again",
       [](const std::string&, const std::string& d) {
         fs::remove(d);
         fs::create_directory(d);
       }},
      {"parent renamed and made again",
       [](const std::string& root, const std::string& d) {
         fs::rename(root + "/p", root + "/p.old");
         fs::create_directories(d);
         std::ofstream(root + "/p.old/w/stale") << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kestrum_testing::TempDir tmp("file-events");
    const std::string root = tmp.path().string();
    const std::string busy = root + "/busy", d = root + "/p/w";
    fs::create_directories(busy);
    fs::create_directories(d);
    std::ofstream(busy + "/f0") << "x";
    std::ofstream(busy + "/f1") << "x";

    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::vector<std::string> seen;
    auto source = FileEventSource::start([&](FileNotification n) {
      std::unique_lock lock(mu);
      if (!held) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      seen.push_back(describe(n));
      cv.notify_all();
    });
    ASSERT_TRUE(source.has_value());
    ASSERT_TRUE((*source)->watch(busy).has_value());
    ASSERT_TRUE((*source)->watch(d).has_value());
    std::ofstream(busy + "/first") << "x";
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
    }
    std::string limit;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    const int flood = std::stoi(limit) + 100;
    for (int i = 0; i < flood; ++i)
      ::chmod((busy + "/f" + std::to_string(i % 2)).c_str(), 0600 + i % 2);
    c.replace(root, d);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(
        lock, 10s, [&] { return std::find(seen.begin(), seen.end(), "rescan") != seen.end(); }));
    lock.unlock();
    std::ofstream(d + "/after") << "x";
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
      return std::find(seen.begin(), seen.end(), "create " + d + "/after") != seen.end();
    })) << "the directory that replaced the watched one is not watched";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "rescan"), 1);
    for (const auto& e : seen) EXPECT_EQ(e.find("stale"), std::string::npos) << e;
    lock.unlock();
    source->reset();
  }
}

} // namespace
} // namespace platform
