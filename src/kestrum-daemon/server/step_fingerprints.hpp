// FingerprintManager: answers whether the input files of a client's step changed since the step
// last succeeded. A fingerprint is named by a root directory and the client's cache file; its
// inputs are the files a scan lists under the root. The manager keeps one watch per (root, cache
// file) pair with the recorded state of every input, answers `check` with "run" or "skip",
// records the client's outcome, and applies the file watcher's settled batches (`on_batch`,
// given the batch's changed and removed paths; an overflow is not passed here). The daemon never
// reads or writes the cache file; its path only names the fingerprint. Nothing is persisted.
//
// Thread-safety: every member may be called from any thread at once. Each operation locks one
// shard of the watch map at a time, and never while it stats, hashes or lists files: `check`
// copies what it needs, releases the watch, looks at the files and takes the watch again for
// writing. A re-verification writes its records back only when the watch's `revision` is still
// the one it copied (otherwise it looks again); `on_batch` looks at the files of a batch first
// and then applies what it found, watch by watch; `mark_success` looks at the inputs the same
// way as a re-verification before it writes. `mark_success`, `mark_failure` and `invalidate`
// find a cache file's watches through an index by cache file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrum-core/path.hpp"
#include "kestrum-fingerprint/file_record.hpp"
#include "kestrum-fingerprint/scan.hpp"
#include "kestrum-fscache/env.hpp"
#include "kestrum-protocol/response.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_daemon::server {

using FingerprintCheckResult = kestrum_protocol::Response::FingerprintCheckResult;

using FileFingerprint = kestrum_fingerprint::FileFingerprint;

struct WatchKey {
  kestrum_core::NormalizedPath root;
  kestrum_core::NormalizedPath cache_file;
  friend bool operator==(const WatchKey&, const WatchKey&) = default;
  template <typename H> friend H AbslHashValue(H h, const WatchKey& k) {
    return H::combine(std::move(h), k.root, k.cache_file);
  }
};

enum class WatchStatus { Pending, Success, Failure };

struct WatchState {
  WatchStatus state = WatchStatus::Pending;
  std::string cache_type;
  kestrum_core::NormalizedPath root;
  std::map<std::string, FileFingerprint> files; // by "/"-joined path relative to the root
  std::set<std::string> dirty_files;
  std::uint64_t generation = 0;
  std::uint64_t pending_generation = 0;
  bool dirty = false;
  // Drawn afresh, unique within the manager, whenever `files` changes: a re-verification writes
  // back only onto the records it copied.
  std::uint64_t revision = 0;
};

// A fingerprint request the daemon cannot serve: it has no working directory of the client to
// resolve a relative root or cache file against. Answered with an `Error` reply.
struct FingerprintRequestError {
  enum class Kind { RelativeRoot, RelativeCacheFile };
  Kind kind;
  std::string path;
  std::string message() const;
};

struct FingerprintQuery {
  std::string cache_file;
  std::string cache_type;
  std::string root;
  std::vector<std::string> extensions;
  std::vector<std::string> include_globs;
  std::vector<std::string> exclude;
};

class FingerprintManager {
public:
  explicit FingerprintManager(kestrum_fscache::Env& env = kestrum_fscache::default_env())
      : env_(env) {}

  // Refuses a relative root or cache file. Callers check this before watching the root.
  static std::optional<FingerprintRequestError> refuse_relative(std::string_view root,
                                                                std::string_view cache_file);

  // "run" or "skip" with a reason and the changed files. Scan and file failures become "run"
  // answers; only a relative path is refused.
  std::expected<FingerprintCheckResult, FingerprintRequestError> check(const FingerprintQuery& q);
  // Looks at the recorded inputs once more: one changed while the client ran keeps the watch
  // dirty, whether or not the watcher has told of it yet.
  std::expected<void, FingerprintRequestError> mark_success(std::string_view cache_file);
  std::expected<void, FingerprintRequestError> mark_failure(std::string_view cache_file);
  // Forgets every watch of the cache file, whatever its root.
  std::expected<void, FingerprintRequestError> invalidate(std::string_view cache_file);

  // One settled watcher batch. Paths strictly below a watch's root count, whatever its filters.
  void on_batch(std::span<const kestrum_core::NormalizedPath> changed,
                std::span<const kestrum_core::NormalizedPath> removed);

  // The canonical path of the file; when it does not exist, the canonical path of its parent
  // joined with the file name; when that fails too, the path as given.
  static kestrum_core::NormalizedPath canonical_watch_path(std::string_view path);

  std::optional<WatchState> watch(const WatchKey& key) const { return watches_.get(key); }
  std::size_t watch_count() const { return watches_.size(); }

private:
  struct Snapshot;
  struct Findings;

  FingerprintCheckResult initial_scan(const WatchKey& key, const FingerprintQuery& q);
  std::optional<FingerprintCheckResult> reverify(const WatchKey& key, const FingerprintQuery& q);
  Findings verify(const Snapshot& snap, std::span<const kestrum_fingerprint::ScanEntry> listed);
  static Snapshot snapshot_of(const WatchState& w);
  std::uint64_t next_revision() { return revisions_.fetch_add(1, std::memory_order_relaxed) + 1; }
  static std::expected<kestrum_core::NormalizedPath, FingerprintRequestError>
  cache_file_key(std::string_view cache_file);
  void index_root(const kestrum_core::NormalizedPath& cache_file,
                  const kestrum_core::NormalizedPath& root);
  // Applies f to the first watch of the cache file, in the order the roots were first checked;
  // returns whether there was one.
  bool update_first(const kestrum_core::NormalizedPath& cache_file,
                    const std::function<void(WatchState&)>& f);

  kestrum_fscache::Env& env_;
  platform::ConcurrentMap<WatchKey, WatchState> watches_;
  // The roots watched with each cache file, in the order their watches were made. May name a root
  // whose watch has gone (a check racing an `invalidate`): readers skip those.
  platform::ConcurrentMap<kestrum_core::NormalizedPath, std::vector<kestrum_core::NormalizedPath>>
      roots_by_cache_file_;
  std::atomic<std::uint64_t> revisions_{0};
};

} // namespace kestrum_daemon::server

template <>
struct fmt::formatter<kestrum_daemon::server::FingerprintRequestError>
    : fmt::formatter<std::string> {
  auto format(const kestrum_daemon::server::FingerprintRequestError& e,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
