#include "kestrum-watcher/event_mapping.hpp"

#include <gtest/gtest.h>

namespace kestrum_watcher {
namespace {

using platform::EventPath;
using platform::FileEvent;
using platform::FileEventKind;
using platform::ModifyKind;
using platform::RenameMode;

FileEvent event(FileEventKind kind, std::vector<EventPath> paths,
                ModifyKind modify = ModifyKind::Any, RenameMode rename = RenameMode::Any) {
  FileEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

std::vector<std::string> mapped(const FileEvent& e) {
  std::vector<std::string> out;
  for (const auto& w : map_file_event(e, IgnoreFilter::with_defaults()))
    out.push_back(to_string(w));
  return out;
}

using V = std::vector<std::string>;
const EventPath kSrc{"/p", "a.c"};
const EventPath kOther{"/q", "b.c"};
const EventPath kBuild{"/p", "build"};

TEST(EventMapping, EachKindMapsPerPathInOrder) {
  struct Case {
    FileEvent in;
    V out;
  };
  const Case cases[] = {
      {event(FileEventKind::Access, {kSrc}), {}},
      {event(FileEventKind::Create, {kSrc, kOther}),
       {"Created(\"/p/a.c\")", "Created(\"/q/b.c\")"}},
      {event(FileEventKind::Remove, {kSrc}), {"Removed(\"/p/a.c\")"}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Data), {"Modified(\"/p/a.c\")"}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Metadata), {"Modified(\"/p/a.c\")"}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::To),
       {"Created(\"/p/a.c\")"}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::From),
       {"Removed(\"/p/a.c\")"}},
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::Any),
       {"Modified(\"/p/a.c\")"}},
      // both names announced but only one given: no pair to make
      {event(FileEventKind::Modify, {kSrc}, ModifyKind::Name, RenameMode::Both),
       {"Modified(\"/p/a.c\")"}},
      {event(FileEventKind::Other, {kSrc}), {"Modified(\"/p/a.c\")"}},
      // the watched directory itself
      {event(FileEventKind::Remove, {EventPath{"/p", ""}}), {"Removed(\"/p\")"}},
      // ignored entries are skipped, the others kept
      {event(FileEventKind::Create, {kBuild, kSrc}), {"Created(\"/p/a.c\")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.in), c.out);
}

TEST(EventMapping, RenameWithBothNames) {
  auto both = [](EventPath from, EventPath to) {
    return event(FileEventKind::Modify, {from, to, EventPath{"/p", "extra"}}, ModifyKind::Name,
                 RenameMode::Both);
  };
  EXPECT_EQ(mapped(both(kSrc, kOther)), (V{"Moved { from: \"/p/a.c\", to: \"/q/b.c\" }"}));
  EXPECT_EQ(mapped(both(kBuild, kSrc)), (V{"Created(\"/p/a.c\")"}));
  EXPECT_EQ(mapped(both(kSrc, kBuild)), (V{"Removed(\"/p/a.c\")"}));
  EXPECT_EQ(mapped(both(kBuild, EventPath{"/q", ".git"})), V{});
}

TEST(EventMapping, RescanFlagGivesExactlyOneRescan) {
  FileEvent e = event(FileEventKind::Create, {kSrc, kOther});
  e.flag = platform::FileEventFlag::Rescan;
  EXPECT_EQ(mapped(e), V{"Rescan"});
}

TEST(EventMapping, DirectoriesAboveTheWatchedOneNeverHideIt) {
  // A project kept under ~/build or inside a target/ tree is watched like any other.
  EXPECT_EQ(mapped(event(FileEventKind::Create, {EventPath{"/home/u/build/proj", "gen.h"}})),
            V{"Created(\"/home/u/build/proj/gen.h\")"});
  EXPECT_EQ(
      mapped(event(FileEventKind::Modify, {EventPath{"/w/target/x", "lib.rs"}}, ModifyKind::Data)),
      V{"Modified(\"/w/target/x/lib.rs\")"});
}

} // namespace
} // namespace kestrum_watcher
