// The Status, Clear and ListRustArtifacts arms: the daemon's figures, emptying what it keeps,
// and the artifacts that hold Rust crate outputs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "kestrum-core/config.hpp"
#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/server/connection.hpp"
#include "kestrum-daemon/server/version.hpp"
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
  // The error_code overloads keep file system errors from throwing; an error part-way ends the
  // loop and the entries found so far are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

// The sum of the entries' own sizes (links not followed); entries that fail are skipped, and so
// are subdirectories, which the clear leaves in place: they free nothing.
std::uint64_t entry_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& p : list_dir(dir)) {
    struct stat st;
    // An entry that vanishes between the listing and this call fails here and adds nothing. Files
    // of 600 and 700 bytes beside a subdirectory give 1300.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Whether an output name is one of a Rust crate's (byte comparison, letter case counts).
bool is_rust_output(std::string_view name) {
  // Only the end of the name counts: "libfoo.rlib" and "foo.d" match, "libfoo.so.1" and "foo.RLIB"
  // do not.
  for (std::string_view suffix : {".rlib", ".rmeta", ".d", ".so", ".dylib", ".dll"})
    if (name.ends_with(suffix)) return true;
  return false;
}

} // namespace

// One matching name is enough to list an artifact, and it is then listed with all its names, the
// others included. An artifact without names is left out.
Response list_rust_artifacts(ServerState& state) {
  Response::RustArtifactList list;
  state.artifacts.artifacts_map.for_each(
      [&list](const std::string& key, const artifacts::CachedArtifact& a) {
        const std::vector<std::string>& names = *a.index.output_names;
        if (std::ranges::none_of(names, is_rust_output)) return;
        list.artifacts.push_back({key, names, names.size()});
      });
  return Response{std::move(list)};
}

// Gathers the figures one after another from live structures, with a suspension in between, so
// they need not describe the same instant: the counters are taken before the file check, the
// artifact and metadata sizes after it.
asio::awaitable<kestrum_protocol::DaemonStatus> status_figures(ServerState& state) {
  const StatsSnapshot s = state.stats.snapshot();
  const kestrum_depgraph::graph::DepGraphStats graph = state.dep_graph->stats();
  const NormalizedPath snapshot = kestrum_depgraph::snapshot::depgraph_file_path(state.cache_root);
  // The file check may block, so it runs on the pool. Capturing by reference works because this
  // frame keeps `snapshot` until the await ends. A snapshot that cannot be examined, such as one
  // not yet written, counts as 0 bytes.
  const std::uint64_t snapshot_size = co_await platform::run_blocking([&snapshot] {
    struct stat st;
    return ::stat(snapshot.path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                     : std::uint64_t{0};
  });
  const std::uint64_t now = now_secs();
  kestrum_protocol::DaemonStatus d;
  d.version = std::string(kDaemonVersion);
  d.artifact_count = state.artifacts.artifacts_map.size();
  std::uint64_t bytes = 0;
  state.artifacts.artifacts_map.for_each(
      [&bytes](const std::string&, const artifacts::CachedArtifact& a) {
        bytes += a.total_size();
      });
  d.cache_size_bytes = bytes;
  d.metadata_entries = state.cache_system.metadata.len();
  // The subtraction is unsigned: with a start of 1000 and a present of 990 it would wrap to a huge
  // number, so 0 is reported instead.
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
  // Loaded once into a local, so the null test and the call see the same barrier; without one the
  // watcher is reported as not settled.
  const auto barrier = state.watch_barrier.load(std::memory_order_seq_cst);
  d.watcher_settled = barrier && barrier->settled();
  co_return d;
}

// Takes the counts, empties the structures in memory, then deletes the files. The order matters
// for the reply, because each count has to be read before its structure is cleared.
asio::awaitable<Response> handle_clear(ServerState& state) {
  const fs::path artifacts = kestrum_core::config::artifacts_dir(state.cache_root).fs_path();
  Response::Cleared cleared;
  cleared.artifacts_removed = state.artifacts.artifacts_map.size();
  state.artifacts.artifacts_map.clear();
  cleared.metadata_cleared = state.cache_system.metadata.len();
  cleared.dep_graph_contexts_cleared = state.dep_graph->stats().contexts;
  // Measured ahead of the deletion, so the figure is what the directory's files occupied
  // beforehand, not a tally of what was really removed.
  cleared.on_disk_bytes_freed =
      co_await platform::run_blocking([&] { return entry_bytes(artifacts); });

  state.dep_graph->clear();
  state.cache_system.clear();
  state.verified_contexts.clear();
  state.request_map.clear();
  state.requested_dirs.clear();
  state.system_include_dirs.clear();
  {
    // The lock is awaited rather than blocking the runtime thread, and the braces release it
    // before the file work below is awaited.
    auto held = co_await state.watched_dirs.mu.lock();
    state.watched_dirs.value.clear();
  }
  // The start time is left alone, so a clear does not restart the reported uptime.
  state.stats.reset();
  state.profiler.reset();

  // The snapshot goes too, so that it does not outlive the graph emptied above.
  const NormalizedPath snapshot = kestrum_depgraph::snapshot::depgraph_file_path(state.cache_root);
  co_await platform::run_blocking([&] {
    // Its count and a failure are of no use to the reply.
    kestrum_daemon::artifacts::clear_kept_artifacts(state.artifacts);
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
