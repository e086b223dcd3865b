// Built-in settings and the cache-directory layout: where the daemon keeps its files, computed
// afresh from the environment on every call (nothing here creates a directory), and the clean-up
// of depfile directories left behind by daemons that no longer run.
// Thread-safety: every function may be called from any thread; they read the environment, so
// they must not race with code that changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum-core/path.hpp"

namespace kestrum_core::config {

// The settings the daemon runs with; there is no configuration file.
struct Config {
  std::uint64_t disk_budget_bytes = 10'737'418'240;  // 10 GiB of stored artifacts
  std::uint64_t disk_gc_interval_secs = 300;         // period of the disk collection
  std::uint64_t memory_budget_bytes = 1'073'741'824; // 1 GiB of artifacts in memory
  std::uint64_t memory_eviction_interval_secs = 30;  // period of the memory eviction

  static Config default_config() { return Config{}; }
};

// The cache root: HOME (when set and valid UTF-8), else USERPROFILE, else the empty path, joined
// with ".kestrum". Without a usable home the root is ".kestrum" in the working directory.
NormalizedPath default_cache_dir();

// Locations under a cache root (by default the one above).
NormalizedPath index_path(const NormalizedPath& root = default_cache_dir());     // "index.vora"
NormalizedPath artifacts_dir(const NormalizedPath& root = default_cache_dir());  // "artifacts"
NormalizedPath crash_dump_dir(const NormalizedPath& root = default_cache_dir()); // "crashes"
NormalizedPath log_dir(const NormalizedPath& root = default_cache_dir());        // "logs"
NormalizedPath tmp_dir(const NormalizedPath& root = default_cache_dir());        // "tmp"
NormalizedPath depfile_dir(const NormalizedPath& root = default_cache_dir());    // "tmp/depfiles"
NormalizedPath depgraph_dir(const NormalizedPath& root = default_cache_dir());   // "depgraph"

// Removes the entries of `dir` named "<pid>-<counter>" (or "<pid>") whose process no longer
// exists, and returns how many it removed. Entries that are not directories, whose name is not
// UTF-8 or does not start with a process id, and directories of live processes stay. A symbolic
// link to a directory is removed as a link; nothing behind it is touched. Never fails: listing
// and removal failures are skipped or logged.
std::uint64_t cleanup_stale_depfile_dirs(const NormalizedPath& dir = depfile_dir());

// The process id at the start of a depfile directory name: the text before the first "-", an
// optional "+" and decimal digits fitting 32 bits. Exposed for tests.
std::optional<std::uint32_t> depfile_dir_pid(std::string_view name);

} // namespace kestrum_core::config
