// Test binaries only: short constructors of watch events and their printing in assertions.
#pragma once

#include <ostream>
#include <string>

#include "kestrum-watcher/watch_event.hpp"

namespace kestrum_watcher {

inline void PrintTo(const WatchEvent& e, std::ostream* os) {
  *os << to_string(e);
}

} // namespace kestrum_watcher

namespace kestrum_testing {

using kestrum_watcher::WatchEvent;

inline WatchEvent created(const std::string& p) {
  return WatchEvent::Created{p};
}
inline WatchEvent removed(const std::string& p) {
  return WatchEvent::Removed{p};
}
inline WatchEvent modified(const std::string& p) {
  return WatchEvent::Modified{p};
}

} // namespace kestrum_testing
