// The one answer every command-line analysis here gives for a line it will not cache (compile,
// link and archive lines alike): the tool then runs uncached, and the reason is what the caller
// logs. Plain values, callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrum_compiler {

struct NotCacheable {
  std::string reason;

  friend bool operator==(const NotCacheable&, const NotCacheable&) = default;
};

// What an analysis returns: the cacheable reading of the line, or why there is none.
template <typename T> using Cacheable = std::expected<T, NotCacheable>;

inline std::unexpected<NotCacheable> not_cacheable(std::string reason) {
  return std::unexpected(NotCacheable{std::move(reason)});
}

} // namespace kestrum_compiler
