// The places a miss looks at, answered from the names remembered absent, over the real watcher:
// a look at a place with no entry remembers it, and a place remembered absent is answered without
// a stat (shown by a memory told a lie, which only a stat would see through); a file made there is
// seen at once, before the watcher told of it and after; a dangling link is an entry, never
// remembered absent; and a folder not watched, watched only after the look began, not settled, or
// a name the watcher ignores, is statted every time.
#include "kestrum-daemon/pipeline/place_memory.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::WatchedDaemon;

TEST(PlaceEntry, ADanglingLinkIsAnEntry) {
  kestrum_testing::TempDir tmp("kestrum-place-entry");
  const fs::path d = tmp.path();
  kestrum_testing::write_file(d / "file", "x");
  fs::create_directories(d / "dir");
  fs::create_symlink(d / "nowhere", d / "dangling");
  fs::create_symlink(d / "file", d / "to_file");
  fs::create_symlink(d / "dir", d / "to_dir");
  const std::pair<const char*, PlaceEntry> rows[] = {
      {"missing", PlaceEntry::None},       {"file", PlaceEntry::File},
      {"dir", PlaceEntry::Other},          {"dangling", PlaceEntry::Other},
      {"to_file", PlaceEntry::File},       {"to_dir", PlaceEntry::Other},
      {"missing/below", PlaceEntry::None}, {"file/below", PlaceEntry::Other},
  };
  for (const auto& [name, entry] : rows) {
    EXPECT_EQ(place_entry((d / name).native()), entry) << name;
    EXPECT_EQ(entry == PlaceEntry::File, probe_file_exists((d / name).native())) << name;
  }
}

// A daemon watching `src`, and the look a miss makes at places there.
struct Fixture {
  WatchedDaemon d;
  server::ServerState& state = d.state();
  fs::path src = d.scratch() / "src";

  Fixture() {
    fs::create_directories(src);
    d.watch({NormalizedPath(src)});
  }
  bool exists(const fs::path& p, std::uint64_t armed_by) {
    WatchedPlaces places(state, armed_by);
    return places.file_exists(p.native());
  }
  bool exists(const fs::path& p) { return exists(p, armed_so_far(state)); }
  bool remembered(const fs::path& p) {
    const auto arming = state.armed_dirs.load()->armed_at(p.parent_path().native());
    return arming && state.cache_system.absent_names.absent(p.parent_path().native(),
                                                            p.filename().native(), *arming);
  }
  // Tells the memory that `p` holds no entry, whatever is there.
  void lie_absent(const fs::path& p) {
    const auto arming = state.armed_dirs.load()->armed_at(p.parent_path().native());
    ASSERT_TRUE(arming);
    auto& memory = state.cache_system.absent_names;
    ASSERT_TRUE(
        memory.put(p.parent_path().native(), p.filename().native(), *arming, memory.epoch()));
  }
};

TEST(WatchedPlaces, APlaceRememberedAbsentCostsNoStatAndAFileMadeThereIsSeen) {
  Fixture f;
  ASSERT_TRUE(f.d.settle());
  const fs::path h = f.src / "h.h";
  EXPECT_FALSE(f.exists(h));
  EXPECT_TRUE(f.remembered(h));
  // Answered from the memory: a file the memory is not told of stays unseen.
  kestrum_testing::write_file(f.src / "lie.h", "int lie;\n");
  ASSERT_TRUE(f.d.settle());
  f.lie_absent(f.src / "lie.h");
  EXPECT_FALSE(f.exists(f.src / "lie.h"));

  // A file made at a remembered place: seen before the watcher applied its event, and after.
  kestrum_testing::write_file(h, "int h;\n");
  EXPECT_TRUE(f.exists(h)) << "at once";
  ASSERT_TRUE(f.d.settle());
  EXPECT_FALSE(f.remembered(h));
  EXPECT_TRUE(f.exists(h)) << "told";
  // Gone again: looked at, and remembered anew.
  fs::remove(h);
  EXPECT_FALSE(f.exists(h)) << "gone, at once";
  ASSERT_TRUE(f.d.settle());
  EXPECT_FALSE(f.exists(h)) << "gone, told";
  EXPECT_TRUE(f.remembered(h));

  // Writes beside it (an object and its temporary) leave the name remembered.
  kestrum_testing::write_file(f.src / "a.o", "object");
  fs::rename(f.src / "a.o", f.src / "b.o");
  ASSERT_TRUE(f.d.settle());
  EXPECT_TRUE(f.remembered(h));
  // The folder replaced: nothing found in the one before it is answered.
  fs::remove_all(f.src);
  kestrum_testing::write_file(h, "int h2;\n");
  EXPECT_TRUE(f.exists(h)) << "replaced folder";
}

TEST(WatchedPlaces, ADanglingLinkIsNeverRememberedAbsent) {
  Fixture f;
  const fs::path link = f.src / "l.h";
  fs::create_symlink(f.d.scratch() / "target.h", link);
  ASSERT_TRUE(f.d.settle());
  EXPECT_FALSE(f.exists(link));
  EXPECT_FALSE(f.remembered(link));
  // Its target made: the link leads to a file, and no event in the link's folder tells it.
  kestrum_testing::write_file(f.d.scratch() / "target.h", "int t;\n");
  ASSERT_TRUE(f.d.settle());
  EXPECT_TRUE(f.exists(link));
}

TEST(WatchedPlaces, WhatTheWatcherDoesNotVouchForIsStatted) {
  enum class Case { Unwatched, ArmedAfterTheLook, Unsettled, IgnoredName };
  struct Row {
    const char* what;
    Case c;
  };
  const Row rows[] = {
      {"a folder not watched", Case::Unwatched},
      {"a folder armed after the look began", Case::ArmedAfterTheLook},
      {"a folder with events not applied", Case::Unsettled},
      {"a name the watcher ignores", Case::IgnoredName},
  };
  for (const Row& r : rows) {
    Fixture f;
    fs::path dir = f.src;
    std::uint64_t armed_by = armed_so_far(f.state);
    if (r.c == Case::Unwatched || r.c == Case::ArmedAfterTheLook) {
      dir = f.d.scratch() / "other";
      fs::create_directories(dir);
    }
    if (r.c == Case::ArmedAfterTheLook) f.d.watch({NormalizedPath(dir)});
    const fs::path place = dir / (r.c == Case::IgnoredName ? "build" : "h.h");
    ASSERT_TRUE(f.d.settle()) << r.what;
    if (r.c != Case::ArmedAfterTheLook) armed_by = armed_so_far(f.state);
    EXPECT_FALSE(f.exists(place, armed_by)) << r.what;
    // Only the folder that is watched and settled at the first look is remembered there.
    EXPECT_EQ(f.remembered(place), r.c == Case::Unsettled) << r.what;
    kestrum_testing::write_file(place, "int h;\n");
    ASSERT_TRUE(f.d.settle()) << r.what;
    if (r.c != Case::Unwatched) f.lie_absent(place);
    // A barrier that never settles stands for events not yet applied there.
    const auto barrier = f.state.watch_barrier.load();
    if (r.c == Case::Unsettled)
      f.state.watch_barrier.store(std::make_shared<kestrum_watcher::WatchBarrier>());
    EXPECT_TRUE(f.exists(place, armed_by)) << r.what;
    f.state.watch_barrier.store(barrier);
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
