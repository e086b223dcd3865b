/*
 * Turns one platform notification into zero or more `WatchEvent`s, keeping no state between calls.
 * A rescan flag is checked first, then a rename that carries both names, and whatever is left gets
 * a single outcome that is applied to its paths in order. The ignore filter is consulted in the
 * last two steps only, so a rescan cannot be filtered away.
 */
#include "kestrum-watcher/event_mapping.hpp"

namespace kestrum_watcher {
namespace {

using platform::FileEventKind;
using platform::ModifyKind;
using platform::RenameMode;

kestrum_core::NormalizedPath to_path(const platform::EventPath& p) {
  return kestrum_core::NormalizedPath::from_string(p.full());
}

// Only the entry's own name is matched: the directories above a watched directory (a project
// kept under ~/build, say) must never hide it.
bool ignored(const platform::EventPath& p, const IgnoreFilter& filter) {
  // The watched directory itself comes with an empty name, which has no component to match, so it
  // is not ignored.
  return filter.should_ignore(p.name);
}

enum class Outcome { None, Modified, Created, Removed };

Outcome outcome_of(const platform::FileEvent& e) {
  switch (e.kind) {
  case FileEventKind::Access:
    return Outcome::None;
  case FileEventKind::Create:
    return Outcome::Created;
  case FileEventKind::Remove:
    return Outcome::Removed;
  case FileEventKind::Modify:
    // Half a rename looks like an entry appearing or vanishing. A name change with any other mode
    // does not say which, so it falls through to `Modified`.
    if (e.modify == ModifyKind::Name && e.rename == RenameMode::To) return Outcome::Created;
    if (e.modify == ModifyKind::Name && e.rename == RenameMode::From) return Outcome::Removed;
    return Outcome::Modified;
  case FileEventKind::Other:
    return Outcome::Modified;
  }
  return Outcome::Modified;
}

} // namespace

std::vector<WatchEvent> map_file_event(const platform::FileEvent& event,
                                       const IgnoreFilter& filter) {
  std::vector<WatchEvent> out;
  if (event.flag == platform::FileEventFlag::Rescan) {
    out.emplace_back(WatchEvent::Rescan{});
    return out;
  }
  // The size check guards the two index reads below. With a single path, `Both` goes on to the
  // loop and yields `Modified`.
  if (event.kind == FileEventKind::Modify && event.modify == ModifyKind::Name &&
      event.rename == RenameMode::Both && event.paths.size() >= 2) {
    const auto& from = event.paths[0];
    const auto& to = event.paths[1];
    bool from_ignored = ignored(from, filter);
    bool to_ignored = ignored(to, filter);
    // An ignored side counts as outside the tree: /p/build renamed to /p/a.c is just `Created` for
    // /p/a.c.
    if (from_ignored && !to_ignored) out.emplace_back(WatchEvent::Created{to_path(to)});
    if (!from_ignored && to_ignored) out.emplace_back(WatchEvent::Removed{to_path(from)});
    if (!from_ignored && !to_ignored)
      out.emplace_back(WatchEvent::Moved{to_path(from), to_path(to)});
    return out;
  }
  Outcome outcome = outcome_of(event);
  if (outcome == Outcome::None) return out;
  for (const auto& p : event.paths) {
    if (ignored(p, filter)) continue;
    switch (outcome) {
    case Outcome::Created:
      out.emplace_back(WatchEvent::Created{to_path(p)});
      break;
    case Outcome::Removed:
      out.emplace_back(WatchEvent::Removed{to_path(p)});
      break;
    default:
      out.emplace_back(WatchEvent::Modified{to_path(p)});
    }
  }
  return out;
}

} // namespace kestrum_watcher
