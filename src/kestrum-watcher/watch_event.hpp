// WatchEvent: one file event of the daemon, as the watcher puts it on its queue for the settle
// stage. Plain copyable values.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestrum-core/path.hpp"

namespace kestrum_watcher {

struct WatchEvent {
  // The content or metadata changed, or the notification did not say what happened.
  struct Modified {
    kestrum_core::NormalizedPath path;
  };
  // Came into existence (created, or renamed to this name).
  struct Created {
    kestrum_core::NormalizedPath path;
  };
  // Went away (deleted, or renamed away from this name).
  struct Removed {
    kestrum_core::NormalizedPath path;
  };
  // A rename seen with both names.
  struct Moved {
    kestrum_core::NormalizedPath from;
    kestrum_core::NormalizedPath to;
  };
  // Events were lost; everything under the watches may have changed.
  struct Rescan {};
  // The notification machinery failed; the text is its message.
  struct Error {
    std::string text;
  };

  using Value = std::variant<Modified, Created, Removed, Moved, Rescan, Error>;
  Value value;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, WatchEvent> && std::is_constructible_v<Value, T>)
      WatchEvent(T&& v)
      : value(std::forward<T>(v)) {}

  template <typename T> bool is() const { return std::holds_alternative<T>(value); }
  template <typename T> const T* get() const { return std::get_if<T>(&value); }
};

bool operator==(const WatchEvent& a, const WatchEvent& b);

// Diagnostic form: `Created(NormalizedPath { .. })`, `Moved { from: .., to: .. }`, `Rescan`.
std::string to_string(const WatchEvent& e);

} // namespace kestrum_watcher

template <> struct fmt::formatter<kestrum_watcher::WatchEvent> : fmt::formatter<std::string> {
  auto format(const kestrum_watcher::WatchEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(kestrum_watcher::to_string(e), ctx);
  }
};
