// GCC 12 at -O2 takes the moved-from vectors inside an optional WatchBatch, taken off the queue,
// for uninitialised; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "kestrum-daemon/server/watch_dirs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::server";

std::optional<NormalizedPath> canonicalize(const NormalizedPath& dir) {
  char* real = ::realpath(dir.path().c_str(), nullptr);
  if (real == nullptr) {
    const auto err = platform::IoError::last();
    KESTRUM_DEBUG(kTarget, fmt::format("cannot canonicalize {}: {}", dir.path(), err.message()));
    return std::nullopt;
  }
  NormalizedPath canonical(std::string_view{real});
  std::free(real);
  return canonical;
}

// The canonical form of the nearest existing directory above `dir`.
std::optional<NormalizedPath> nearest_directory_above(const NormalizedPath& dir) {
  for (auto up = kestrum_core::path_util::parent(dir.path()); up;
       up = kestrum_core::path_util::parent(*up)) {
    const std::string at(*up);
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) ? canonicalize(NormalizedPath(at)) : std::nullopt;
  }
  return std::nullopt;
}

} // namespace

asio::awaitable<void> watch_directories(ServerState& state, std::vector<NormalizedPath> dirs,
                                        Missing missing) {
  std::vector<NormalizedPath> kept;
  for (auto& d : dirs)
    if (!state.requested_dirs.contains(d) && std::find(kept.begin(), kept.end(), d) == kept.end())
      kept.push_back(std::move(d));
  if (kept.empty()) co_return;

  std::vector<NormalizedPath> above; // watched for directories that do not exist
  std::vector<std::optional<NormalizedPath>> canonical =
      co_await platform::run_blocking([&kept, &above, missing] {
        std::vector<std::optional<NormalizedPath>> out;
        for (const auto& d : kept) {
          out.push_back(canonicalize(d));
          if (!out.back() && missing == Missing::WatchNearestAbove)
            if (auto up = nearest_directory_above(d)) above.push_back(std::move(*up));
        }
        return out;
      });

  {
    auto watched = co_await state.watched_dirs.mu.lock();
    std::vector<NormalizedPath> fresh;
    auto add = [&](const NormalizedPath& c) {
      if (!state.watched_dirs.value.contains(c) &&
          std::find(fresh.begin(), fresh.end(), c) == fresh.end())
        fresh.push_back(c);
    };
    for (const auto& c : canonical)
      if (c) add(*c);
    for (const auto& c : above) add(c);
    if (!fresh.empty()) {
      auto watcher = co_await state.watcher.mu.lock();
      if (state.watcher.value) {
        kestrum_watcher::NotifyWatcher& w = *state.watcher.value;
        for (const auto& dir : fresh) {
          auto done =
              co_await platform::run_blocking([&w, &dir] { return w.watch(dir.fs_path()); });
          if (done) {
            // One per directory a build touches: for whoever traces the watcher, not for people.
            KESTRUM_DEBUG(kTarget, fmt::format("watching directory: {}", dir.path()));
            state.watched_dirs.value.insert(dir);
          } else {
            platform::log::warn(kTarget,
                                fmt::format("failed to watch {}: {}", dir.path(), done.error()));
          }
        }
      }
    }
    // Recorded only now that every attempt has ended: a caller that finds a directory here
    // returns at once and relies on its watch.
    for (std::size_t i = 0; i < kept.size(); ++i)
      state.requested_dirs.insert(kept[i], canonical[i]);
  }
}

asio::awaitable<void> ensure_watched(ServerState& state, std::string_view dir) {
  std::vector<NormalizedPath> one{NormalizedPath(dir)};
  co_await watch_directories(state, std::move(one));
}

asio::awaitable<void> forget_unarmed_directories(ServerState& state) {
  const auto armed = state.armed_dirs.load(std::memory_order_acquire);
  auto is_armed = [&](const NormalizedPath& p) { return armed && armed->contains(p.path()); };
  auto watched = co_await state.watched_dirs.mu.lock();
  absl::erase_if(state.watched_dirs.value, [&](const NormalizedPath& p) { return !is_armed(p); });
  state.requested_dirs.retain([&](const NormalizedPath&, const std::optional<NormalizedPath>& c) {
    return c && is_armed(*c);
  });
}

asio::awaitable<void> watcher_consumer(kestrum_watcher::WatchBatchReceiver batches,
                                       std::shared_ptr<ServerState> state) {
  const std::shared_ptr<kestrum_watcher::WatchBarrier> barrier = state->watch_barrier.load();
  // Counted only once everything the batch changes is in place: a request that then finds the
  // watcher settled sees the batch's effects.
  auto applied = [&barrier](std::uint64_t events) {
    if (barrier && events != 0) barrier->on_applied(events);
  };
  for (;;) {
    std::optional<kestrum_watcher::WatchBatch> batch = co_await batches.recv();
    if (!batch) {
      KESTRUM_DEBUG(kTarget, "watcher consumer task exiting");
      co_return;
    }
    if (std::holds_alternative<kestrum_watcher::WatchBatch::Overflow>(batch->value)) {
      platform::log::warn(kTarget, "watcher overflow — downgrading all metadata");
      // A file may have appeared unseen where it shadows a header or answers a probe.
      state->dep_graph->apply_lost_events(state->cache_system.apply_overflow());
      co_await forget_unarmed_directories(*state);
      applied(batch->events);
      continue;
    }
    auto& changes = std::get<kestrum_watcher::WatchBatch::Changes>(batch->value);
    if (changes.changed.empty() && changes.removed.empty()) {
      applied(batch->events);
      continue;
    }
    KESTRUM_DEBUG(kTarget, "watcher batch applied", {"changed", changes.changed.size()},
                  {"removed", changes.removed.size()});
    // The fingerprint manager hashes what changed: file work, off the runtime threads.
    co_await platform::run_blocking([&] {
      state->fingerprint_manager.on_batch(changes.changed, changes.removed);
      const std::uint64_t tick =
          state->cache_system.apply_changes_with_removals(changes.changed, changes.removed);
      // A file that appeared under the name of a header, searched before the directory that
      // supplied it, may now be included instead; one that went away may have answered a header
      // probe: those contexts check before their next hit, and so do those a compile is about to
      // record from a look at its places taken before this tick.
      state->dep_graph->apply_watch_batch(tick, changes.changed, changes.removed);
    });
    applied(batch->events);
  }
}

bool ArmedCoverage::covers(const NormalizedPath& path) const {
  const auto parent = kestrum_core::path_util::parent(path.path());
  const auto name = kestrum_core::path_util::file_name(path.path());
  if (!parent || !name || filter_->should_ignore(*name)) return false;
  return armed_->contains(std::string(*parent));
}

} // namespace kestrum_daemon::server
