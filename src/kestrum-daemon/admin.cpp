// The Status and Clear arms: the daemon's figures, and emptying what it keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <tbb/parallel_for_each.h>

#include "kestrum-core/config.hpp"
#include "kestrum-daemon/connection.hpp"
#include "kestrum-daemon/version.hpp"
#include "kestrum-depgraph/snapshot.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrum_daemon::server";

// The entries of `dir`, one level; none when it cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Uses the error_code overloads, so a failure ends the loop instead of throwing. If opening the
  // directory fails the result is empty; if a later step fails, the entries gathered so far are
  // returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

// The sum of the entries' own sizes (links not followed); entries that fail are skipped, and so
// are subdirectories, which the clear leaves in place: they free nothing.
std::uint64_t entry_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& p : list_dir(dir)) {
    // For a symbolic link, lstat reports the length of the target's name, not the size of the
    // target: a link to "/data/file" adds 10 bytes. That matches the clear, which unlinks the link
    // and leaves its target.
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

} // namespace

// Gathers the figures from several sources at slightly different moments: the compile and link
// counters come from one snapshot of the statistics, while the metadata and active session counts
// are read after the wait for the file size. Figures from different sources need not agree exactly
// while other work is running.
asio::awaitable<kestrum_protocol::DaemonStatus> status_figures(ServerState& state) {
  const StatsSnapshot s = state.stats.snapshot();
  const kestrum_depgraph::graph::DepGraphStats graph = state.dep_graph->stats();
  const NormalizedPath snapshot = kestrum_depgraph::snapshot::depgraph_file_path(state.cache_root);
  // The stat call goes through run_blocking to keep file-system waits out of the coroutine. The
  // lambda may refer to `snapshot` because the coroutine frame holds it until the result is back.
  // A file that cannot be examined counts as 0 bytes.
  const std::uint64_t snapshot_size = co_await platform::run_blocking([&snapshot] {
    struct stat st;
    return ::stat(snapshot.path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                     : std::uint64_t{0};
  });
  const std::uint64_t now = now_secs();
  kestrum_protocol::DaemonStatus d;
  d.version = std::string(kDaemonVersion);
  // The artifact table is not held yet: no artifacts, no bytes.
  d.artifact_count = 0;
  d.cache_size_bytes = 0;
  d.metadata_entries = state.cache_system.metadata.len();
  // The values are unsigned, so a clock set back would wrap to a huge uptime; with a start of 100
  // and a present time of 90 the result is 0.
  d.uptime_secs = now > state.start_secs ? now - state.start_secs : 0;
  d.cache_hits = s.cache_hits;
  d.cache_misses = s.cache_misses;
  d.total_compilations = s.total_compilations;
  d.non_cacheable = s.non_cacheable;
  d.compile_errors = s.compile_errors;
  d.time_saved_ms = time_saved_ms(s);
  d.total_links = s.total_links;
  d.link_hits = s.link_hits;
  d.link_misses = s.link_misses;
  d.link_non_cacheable = s.link_non_cacheable;
  d.dep_graph_contexts = graph.contexts;
  d.dep_graph_files = graph.files;
  d.sessions_total = s.sessions_total;
  d.sessions_active = state.sessions.active_count();
  d.cache_dir = state.cache_root;
  d.dep_graph_version = 1;
  d.dep_graph_disk_size = snapshot_size;
  co_return d;
}

// Works in three steps whose order matters: take the figures for the reply, empty the tables in
// memory, then delete the files. The counts are read first because they would be zero once the
// tables are cleared.
asio::awaitable<Response> handle_clear(ServerState& state) {
  const fs::path artifacts = kestrum_core::config::artifacts_dir(state.cache_root).fs_path();
  Response::Cleared cleared;
  cleared.artifacts_removed = 0; // no artifact table yet
  cleared.metadata_cleared = state.cache_system.metadata.len();
  cleared.dep_graph_contexts_cleared = state.dep_graph->stats().contexts;
  // Measured before the unlinks, while the entries can still be examined. The sum covers the
  // artifacts directory, not the graph snapshot file.
  cleared.on_disk_bytes_freed =
      co_await platform::run_blocking([&] { return entry_bytes(artifacts); });

  state.dep_graph->clear();
  state.cache_system.clear();
  state.requested_dirs.clear();
  {
    // The inner block limits how long the lock is held: it is released before the one on
    // watched_dirs is awaited, so the two are not held together here.
    auto held = co_await state.system_includes.mu.lock();
    state.system_includes.value.clear();
  }
  state.system_include_dirs.clear();
  {
    auto held = co_await state.watched_dirs.mu.lock();
    state.watched_dirs.value.clear();
  }
  state.stats.reset();
  state.profiler.reset();

  const NormalizedPath snapshot = kestrum_depgraph::snapshot::depgraph_file_path(state.cache_root);
  co_await platform::run_blocking([&] {
    // Lists the directory afresh, so entries added since the sizes were summed are deleted too.
    // Results of unlink are ignored: a subdirectory, or a snapshot file that does not exist, does
    // not stop the clear.
    const std::vector<fs::path> entries = list_dir(artifacts);
    // unlink, not remove: a subdirectory stays.
    tbb::parallel_for_each(entries.begin(), entries.end(),
                           [](const fs::path& p) { ::unlink(p.c_str()); });
    ::unlink(snapshot.path().c_str());
  });

  platform::log::info(kTarget, "cache cleared",
                      {{"artifacts_removed", cleared.artifacts_removed},
                       {"metadata_cleared", cleared.metadata_cleared},
                       {"dep_graph_contexts_cleared", cleared.dep_graph_contexts_cleared},
                       {"on_disk_bytes_freed", cleared.on_disk_bytes_freed}});
  co_return Response{cleared};
}

} // namespace kestrum_daemon::server
