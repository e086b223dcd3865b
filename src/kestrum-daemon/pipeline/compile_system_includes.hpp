// The built-in include directories of each compiler, discovered once per compiler path by
// running it in verbose preprocessing mode. Each compiler path has its own lock, so a compiler
// that is slow to answer holds up only the requests for that compiler; a discovery that does not
// end within the time limit is given up (the compiler is killed) and the requests that waited
// for it run uncached. A given-up discovery is not remembered: the next request tries again.
// Thread-safety: any number of requests at once from any runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "platform/async_mutex.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;

inline constexpr std::chrono::seconds kDiscoveryLimit = platform::kProbeLimit;

// "system include discovery timed out for {compiler}".
struct DiscoveryTimedOut {
  std::string compiler;
  std::string message() const;
};

class SystemIncludeDirs {
public:
  explicit SystemIncludeDirs(std::chrono::milliseconds limit = kDiscoveryLimit) : limit_(limit) {}

  // The directories of `compiler` in its search order. A compiler that cannot be run, or prints
  // no search list, gets an empty list, kept like any other until `clear`.
  asio::awaitable<std::expected<std::vector<NormalizedPath>, DiscoveryTimedOut>>
  get(std::string compiler);

  // Forgets every list (the Clear request); a discovery running meanwhile keeps its result.
  void clear() { slots_.clear(); }

private:
  struct Slot {
    platform::AsyncMutex mu;
    std::optional<std::vector<NormalizedPath>> dirs; // under `mu`
    std::atomic<std::uint64_t> given_up{0};          // discoveries given up
  };
  std::shared_ptr<Slot> slot_for(const std::string& compiler);

  std::chrono::milliseconds limit_;
  platform::ConcurrentMap<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace kestrum_daemon::pipeline
