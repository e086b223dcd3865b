// The include search list of each compile line as its driver reports it, asked once per driver,
// working directory, search options and the variables that add directories (CPATH and the
// *_INCLUDE_PATH variables, CCC_OVERRIDE_OPTIONS, ...) by running it in verbose preprocessing
// mode on an empty input of the source's kind. Each such probe has its own lock, so a driver
// that is slow to answer holds up only the requests that wait for the same list; a probe that
// does not end within the time limit is given up (the driver is killed) and the requests that
// waited for it run uncached. A given-up probe is not remembered: the next request tries again.
// Thread-safety: any number of requests at once from any runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/search_list.hpp"
#include "platform/async_mutex.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

inline constexpr std::chrono::seconds kDiscoveryLimit = platform::kProbeLimit;

// "system include discovery timed out for {compiler}".
struct DiscoveryTimedOut {
  std::string compiler;
  std::string message() const;
};

using kestrum_depgraph::search_list::DriverSearchList;

// One question to a driver: what it runs, and how its answer is read.
struct SearchProbe {
  std::string key; // the memo key: driver, directory, source kind, options, variables
  platform::ProcessSpec spec;
  std::string marker; // the `-isystem` directory put first, made before the run; empty: none
  std::string input;  // the empty input made before the run; empty: none
  NormalizedPath cwd;

  // The driver alone on an empty C++ input (its built-in directories).
  static SearchProbe plain(std::string compiler);
};

// The probe of a compile line: `args` its arguments (response files expanded), `source` the
// (first) source operand, `env` the client's environment (none: the daemon's own applies), its
// scratch files under `scratch`.
SearchProbe search_probe(const std::string& compiler, std::span<const std::string> args,
                         std::string_view source, const NormalizedPath& cwd,
                         const std::optional<kestrum_depgraph::context::EnvList>& env,
                         const NormalizedPath& scratch);

class SystemIncludeDirs {
public:
  explicit SystemIncludeDirs(std::chrono::milliseconds limit = kDiscoveryLimit) : limit_(limit) {}

  // The search list the probe reports. A driver that cannot be run, or prints no search list,
  // gets an empty one, kept like any other until `clear`. Run from a strand (see
  // `async_run_process`): the run races the time limit in child coroutines on that executor.
  asio::awaitable<std::expected<DriverSearchList, DiscoveryTimedOut>> get(SearchProbe probe);
  // The built-in directories of `compiler` in its search order (`SearchProbe::plain`).
  asio::awaitable<std::expected<std::vector<NormalizedPath>, DiscoveryTimedOut>>
  get(std::string compiler);

  // Forgets every list (the Clear request); a discovery running meanwhile keeps its result.
  void clear() { slots_.clear(); }

private:
  struct Slot {
    platform::AsyncMutex mu;
    std::optional<DriverSearchList> dirs;   // under `mu`
    std::atomic<std::uint64_t> given_up{0}; // discoveries given up
  };
  std::shared_ptr<Slot> slot_for(const std::string& key);

  std::chrono::milliseconds limit_;
  platform::ConcurrentMap<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace kestrum_daemon::toolchain
