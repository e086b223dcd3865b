/*
 * Checks the mapping table with hand-built platform events, so no real file system or watcher is
 * involved. Each test builds an event with `event`, runs it through `mapped` under the default
 * ignore patterns, and compares the whole resulting vector, so order and number of events count as
 * well as content. The text form of `WatchEvent` is pinned here too.
 */
#include "kestrum-watcher/event_mapping.hpp"

#include <gtest/gtest.h>

#include "testing/watch_events.hpp"

namespace kestrum_watcher {

namespace {

using namespace kestrum_testing;

using platform::EventPath;
using platform::FileEvent;
using platform::FileEventKind;
using platform::ModifyKind;
using platform::RenameMode;

FileEvent event(FileEventKind kind, std::vector<EventPath> paths,
                ModifyKind modify = ModifyKind::Any, RenameMode rename = RenameMode::Any) {
  // `flag` is left at its default; the rescan test sets it afterwards.
  FileEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

using V = std::vector<WatchEvent>;
V mapped(const FileEvent& e) {
  return map_file_event(e, IgnoreFilter::with_defaults());
}

const EventPath kSrc{"/p", "a.c"};
const EventPath kOther{"/q", "b.c"};
// "build" is a default pattern, so this entry stands for the ignored side in the cases below,
// while the other two are kept.
const EventPath kBuild{"/p", "build"};

TEST(EventMapping, EachKindMapsPerPathInOrder) {
  struct Case {
    FileEvent in;
    V out;
  };
  const Case cases[] = {
      {event(FileEventKind::Access, {kSrc}), {}},
      {event(FileEventKind::Create, {kSrc, kOther}), {created("/p/a.c"), created("/q/b.c")}},
      {event(FileEventKind::Remove, {kSrc}), {removed("/p/a.c")}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Data), {modified("/p/a.c")}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Metadata), {modified("/p/a.c")}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::To), {created("/p/a.c")}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::From),
       {removed("/p/a.c")}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::Any),
       {modified("/p/a.c")}},
      // both names announced but only one given: no pair to make
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::Both),
       {modified("/p/a.c")}},
      {event(FileEventKind::Other, {kSrc}), {modified("/p/a.c")}},
      // the watched directory itself
      {event(FileEventKind::Remove, {EventPath{"/p", ""}}), {removed("/p")}},
      // ignored entries are skipped, the others kept
      {event(FileEventKind::Create, {kBuild, kSrc}), {created("/p/a.c")}},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.in), c.out);
}

TEST(EventMapping, RenameWithBothNames) {
  // The third path proves that a pair uses only the first two: if the event went through the
  // per-path loop, an event for /p/extra would show up in the results.
  auto both = [](EventPath from, EventPath to) {
    return event(FileEventKind::Modify, {from, to, EventPath{"/p", "extra"}}, ModifyKind::Name,
                 RenameMode::Both);
  };
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(mapped(both(kSrc, kOther)), (V{WatchEvent::Moved{"/p/a.c", "/q/b.c"}}));
  EXPECT_EQ(mapped(both(kBuild, kSrc)), V{created("/p/a.c")});
  EXPECT_EQ(mapped(both(kSrc, kBuild)), V{removed("/p/a.c")});
  // With both names ignored the rename leaves no trace, not even a `Modified`.
  EXPECT_EQ(mapped(both(kBuild, EventPath{"/q", ".git"})), V{});
}

// Pins the exact text, including the escaping of quotes inside an error message.
TEST(EventMapping, DiagnosticForm) {
  EXPECT_EQ(to_string(WatchEvent::Moved{"/a", "/b"}),
            "Moved { from: NormalizedPath { path: \"/a\", case_key: Some(\"/a\") }, to: "
            "NormalizedPath { path: \"/b\", case_key: Some(\"/b\") } }");
  EXPECT_EQ(to_string(WatchEvent::Rescan{}), "Rescan");
  EXPECT_EQ(to_string(WatchEvent::Error{"bad \"x\""}), "Error(\"bad \\\"x\\\"\")");
}

TEST(EventMapping, RescanFlagGivesExactlyOneRescan) {
  // Without the flag this event would give two `Created`, so a lone `Rescan` shows that the flag
  // wins over kind and paths.
  FileEvent e = event(FileEventKind::Create, {kSrc, kOther});
  e.flag = platform::FileEventFlag::Rescan;
  EXPECT_EQ(mapped(e), V{WatchEvent::Rescan{}});
}

TEST(EventMapping, DirectoriesAboveTheWatchedOneNeverHideIt) {
  // A project kept under ~/build or inside a target/ tree is watched like any other.
  EXPECT_EQ(mapped(event(FileEventKind::Create, {EventPath{"/home/u/build/proj", "gen.h"}})),
            V{created("/home/u/build/proj/gen.h")});
  // Only "lib.rs" reaches the filter; "target" is part of the watched directory and is not looked
  // at.
  EXPECT_EQ(
      mapped(event(FileEventKind::Modify, {EventPath{"/w/target/x", "lib.rs"}}, ModifyKind::Data)),
      V{modified("/w/target/x/lib.rs")});
}

} // namespace
} // namespace kestrum_watcher
