/*
 * Compares watch events and turns them into diagnostic text. Both public functions hand the
 * variant to std::visit with a stateless visitor that picks its overload by the alternative held,
 * so the kind of an event counts before its fields.
 */
#include "kestrum-watcher/watch_event.hpp"

#include "platform/text_escape.hpp"

namespace kestrum_watcher {
namespace {

using platform::debug_quoted;

// The diagnostic form of a path, as the protocol's messages show it.
std::string diagnostic(const kestrum_core::NormalizedPath& p) {
  // The Some( is fixed text, printed for every path.
  return "NormalizedPath { path: " + debug_quoted(p.path()) + ", case_key: Some(" +
         debug_quoted(p.case_key()) + ") }";
}

// There is no catch-all here, so an alternative added to WatchEvent without an overload fails to
// compile.
struct Render {
  std::string operator()(const WatchEvent::Modified& e) const {
    return "Modified(" + diagnostic(e.path) + ")";
  }
  std::string operator()(const WatchEvent::Created& e) const {
    return "Created(" + diagnostic(e.path) + ")";
  }
  std::string operator()(const WatchEvent::Removed& e) const {
    return "Removed(" + diagnostic(e.path) + ")";
  }
  std::string operator()(const WatchEvent::Moved& e) const {
    return "Moved { from: " + diagnostic(e.from) + ", to: " + diagnostic(e.to) + " }";
  }
  std::string operator()(const WatchEvent::Rescan&) const { return "Rescan"; }
  std::string operator()(const WatchEvent::Error& e) const {
    return "Error(" + debug_quoted(e.text) + ")";
  }
};

struct Equal {
  bool operator()(const WatchEvent::Modified& a, const WatchEvent::Modified& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Created& a, const WatchEvent::Created& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Removed& a, const WatchEvent::Removed& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Moved& a, const WatchEvent::Moved& b) const {
    return a.from == b.from && a.to == b.to;
  }
  bool operator()(const WatchEvent::Rescan&, const WatchEvent::Rescan&) const { return true; }
  bool operator()(const WatchEvent::Error& a, const WatchEvent::Error& b) const {
    return a.text == b.text;
  }
  // Chosen for two different alternatives, as a non-template overload wins an equal match: Created
  // and Modified of one path are unequal. A new alternative without its own overload would land
  // here too and differ even from itself.
  template <typename A, typename B> bool operator()(const A&, const B&) const { return false; }
};

} // namespace

bool operator==(const WatchEvent& a, const WatchEvent& b) {
  return std::visit(Equal{}, a.value, b.value);
}

std::string to_string(const WatchEvent& e) {
  return std::visit(Render{}, e.value);
}

} // namespace kestrum_watcher
