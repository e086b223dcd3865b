// DepGraph: the daemon's memory of what went into each compile. Per compile context it keeps the
// include files the last dependency discovery found, the content hashes of all inputs as of the
// last store, and the artifact key the outputs were stored under; before a compile it gives the
// verdict whether a stored artifact can be reused. The artifact key is derived here from the
// context key and the (path, content hash) pairs of the compile's inputs.
//
// Thread-safety: every operation may be called from any thread at once. The two maps lock per
// shard: `check`, `check_unit` and `update_context` hold the write lock of the entry's shard for
// the whole decision (the change predicate runs under it and must not call back into the graph);
// `check_fast_key`, `get_includes` and `is_cold` hold a read lock. `trim` and `clear` go shard by
// shard, so entries registered meanwhile may survive them. The counters are relaxed atomics, so a
// `stats` record need not be one instant's picture. No file is read under a lock: callers hash
// before calling (`verify_shadowing` stats with no lock held). The paths a context brings are
// interned in the graph's path table before any map lock is taken, so a header named by many
// contexts is stored once; `trim` and `clear` drop the table's paths nothing else holds.
// The watcher batches kept for updates in flight have a mutex of their own, taken inside an
// entry's write lock by `update_context` and alone by `apply_watch_batch`, never around a map lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "kestrum-core/path.hpp"
#include "kestrum-core/path_interner.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/has_include.hpp"
#include "kestrum-depgraph/path_links.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "kestrum-depgraph/shadow.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_depgraph::graph {

using kestrum_core::NormalizedPath;
using kestrum_hash::ContentHash;
using MonoClock = std::chrono::steady_clock;

inline constexpr std::string_view kArtifactKeyTag = "kestrum-artifact-key-v1";

// Numbered as the snapshot stores them.
enum class ContextState : std::uint8_t { Cold = 0, Updated = 1, Drifted = 2 };

// Numbered as the snapshot stores them. A Rustc entry holds the plain context of a rustc
// compile (its crate root as source) and the variables its dep-info recorded.
enum class ContextKind : std::uint8_t { C = 0, Rustc = 1 };

// Whether a file that appeared in a user include directory may now shadow a header in use.
enum class ShadowCheck : std::uint8_t {
  Unchecked, // not looked at since the entry was loaded or a watched directory changed
  Clear,     // no candidate exists
  Shadowed,  // `shadowed_by` names the candidate that exists
};

// A variable that rustc's dep-info recorded ("# env-dep:NAME=VALUE", or "# env-dep:NAME" when it
// was unset): `env!` and `option_env!` read it.
struct EnvDep {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const EnvDep&, const EnvDep&) = default;
};
using EnvDeps = std::vector<EnvDep>;

using FilePair = std::pair<NormalizedPath, ContentHash>;

// Include records of one file, carried from snapshot to snapshot.
struct FileNode {
  std::vector<scanner::IncludeDirective> includes;
  MonoClock::time_point last_used;
};

struct ContextEntry {
  // The context as first registered.
  context::CompileContext context;
  // Under the paths the compiler searched; `links` holds the symbolic links on them.
  std::vector<NormalizedPath> resolved_includes;
  path_links::PathLinks links;
  // Kept and saved; no check consults them.
  std::vector<std::string> unresolved_includes;
  // The input pairs as of the last update (or the first check after it), sorted by path.
  std::vector<FilePair> last_file_hashes;
  MonoClock::time_point last_used;
  bool has_computed_includes = false;
  std::optional<ContentHash> artifact_key;
  ContextState state = ContextState::Cold;
  ContextKind kind = ContextKind::C;
  // Rustc entries: the env-deps of the last compile; a Rustc entry without them checks Cold.
  std::optional<EnvDeps> env_deps;
  // Per resolved include, the index in the search list (`shadow::search_list`) of the directory
  // that supplied it, or `shadow::kNoDirectory`; the directories before it are where a new file
  // would shadow it.
  std::vector<std::uint32_t> include_dirs;
  ShadowCheck shadow = ShadowCheck::Clear;
  std::optional<NormalizedPath> shadowed_by;
  // Shadowing candidates that existed when the compile ran: the compiler passed them over (an
  // angled include is never looked for beside the source), so they shadow nothing. Sorted.
  std::vector<std::string> shadow_present;
  // Where the compile's header probes looked, each with whether a file was there: one that
  // appears or goes away answers the probe otherwise. Checked with the shadowing candidates.
  std::vector<has_include::ProbeRecord> probes;
  // The directories that tell of a change at those places and at the `shadow::places` of the
  // includes (the nearest existing directory of each), each once; filled when the places are
  // looked at, not saved.
  std::vector<NormalizedPath> probe_dirs;
  // The count of watch armings read just before the places were last looked at: a directory
  // armed after it was not watched when the look saw what `shadow` says, so it vouches for
  // nothing until the places are looked at again. Not saved (a loaded entry looks first).
  std::uint64_t places_armed_by = 0;
  // Counts updates, so a shadow check done without the lock knows whether it is still current.
  std::uint64_t generation = 0;
  // The entry names a new file must have to shadow an include: every component of each
  // include's (and force include's) name below any directory of the search list, its file name,
  // and each with ".gch" appended (a precompiled header gcc would take in its place), and every
  // component of the list's directories (one that does not exist yet appears by such a name).
  // Sorted; worked out when an update or a check writes the entry, not saved.
  std::vector<std::string> shadow_names;
  std::optional<std::uint64_t> shadow_names_generation;
};

// Whether an entry named `name` appearing, changing or going in `dir` (a directory the context
// searches for user includes, or one of its `probe_dirs`) may change what its compile finds, as
// the watcher's batches mark it: a name a header could be found under, or one on the way to a
// probed place. Every name counts while the entry's names are not worked out.
bool place_name_matters(const ContextEntry& e, std::string_view dir, std::string_view name);

struct CheckVerdict {
  // Numbered 0 to 4 in this order.
  enum class Kind : std::uint8_t { Hit, SourceChanged, HeadersChanged, Cold, NeedsPreprocessor };
  Kind kind = Kind::Cold;
  // Hit and SourceChanged: the key computed from the current hashes.
  std::optional<ContentHash> artifact_key;
  // HeadersChanged: the included files found changed, in check order.
  std::vector<NormalizedPath> changed_headers;
  // Empty for `check_unit`.
  std::string reason;
};

// "Hit", "SourceChanged", "HeadersChanged", "Cold", "NeedsPreprocessor".
std::string_view kind_name(CheckVerdict::Kind kind);

struct DepGraphStats {
  std::uint64_t files = 0;
  std::uint64_t contexts = 0;
  std::uint64_t checks = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// The current content hashes the caller took for one request; a path not in it has none.
using CurrentHashes = absl::flat_hash_map<NormalizedPath, ContentHash>;
// Whether a path changed since the request began (the daemon asks its change journal).
using ChangedFn = absl::FunctionRef<bool(const NormalizedPath&)>;
// What a compile that ran saw beside its inputs: the places its header probes looked, the
// directories that watch them and the includes' other places, and the shadowing candidates
// that existed.
struct Observed {
  std::vector<has_include::ProbeRecord> probes;
  std::vector<NormalizedPath> probe_dirs;
  std::vector<std::string> shadow_present;
  // The change clock read just before those places were looked at: a watcher batch applied after
  // it (`apply_watch_batch`) may tell of a file that came or went after the look, which the update
  // must not overwrite with "clear". None when no watcher batch is to be held against them.
  std::optional<std::uint64_t> looked_at;
  // The count of watch armings read before that look (`ContextEntry::places_armed_by`); 0 when
  // no watcher vouches for any of them.
  std::uint64_t armed_by = 0;
  // The search lists (iquote, user, system, after) the places were looked at along, when they
  // may differ from the entry's: a directory of the driver's that appeared since the entry was
  // made moves in them, not in the key. The entry takes them, so that its checks go along the
  // lists its places were found on.
  std::optional<std::array<std::vector<NormalizedPath>, 4>> lists;
};

// When a check began to look at a context's places: the count of watch armings and the change
// clock, read just before. A watcher batch applied after `looked_at` may tell of a file that
// came or went after the look, which the check must not overwrite with "clear".
struct LookStart {
  std::uint64_t armed_by = 0;
  std::optional<std::uint64_t> looked_at;
};

// The nearest existing directory at or above a path's parent (the daemon stats).
using WatchDirFn = absl::FunctionRef<std::string(const std::string&)>;

// The environment the compiler runs with (the client's, or the daemon's when the client sent
// none); a Rustc entry's env-deps are compared with it.
using RequestEnv = std::span<const context::EnvVar>;

// Sorts `pairs` stably by path (the order of `NormalizedPath`) and hashes them with the context
// key: every caller gets the same key for the same files and hashes, whatever their order.
ContentHash artifact_key(const ContentHash& context_key, std::vector<FilePair>& pairs);

class DepGraph {
public:
  using FileMap = platform::ConcurrentMap<NormalizedPath, FileNode>;
  using ContextMap = platform::ConcurrentMap<ContentHash, ContextEntry>;

  DepGraph() = default;
  DepGraph(const DepGraph&) = delete;
  DepGraph& operator=(const DepGraph&) = delete;

  // Registers the context under its key unless the key is known; returns the key.
  ContentHash register_context(context::CompileContext context);
  // An existing entry is left exactly as it is (its last use and state included).
  ContentHash register_with_key(const ContentHash& key, context::CompileContext context,
                                ContextKind kind = ContextKind::C);

  std::optional<std::vector<NormalizedPath>> get_includes(const ContentHash& key) const;
  // The symbolic links on the recorded inputs' paths and the files they led to; empty for an
  // unknown key.
  path_links::PathLinks get_links(const ContentHash& key) const;
  // True for an unknown key too.
  bool is_cold(const ContentHash& key) const;

  // A Rustc entry whose env-deps differ from `env` misses (Cold); an entry whose shadow check is
  // pending misses until `verify_shadowing` ran, one found shadowed gives HeadersChanged.
  CheckVerdict check(const ContentHash& key, ChangedFn changed, const CurrentHashes& hashes,
                     RequestEnv env = {});
  // The same decision without reason texts, for the per-source checks of multi-source compiles.
  CheckVerdict check_unit(const ContentHash& key, ChangedFn changed, const CurrentHashes& hashes,
                          RequestEnv env = {});
  // The stored artifact key when the current hashes reproduce it exactly; never writes the entry.
  std::optional<ContentHash> check_fast_key(const ContentHash& key, const CurrentHashes& hashes,
                                            RequestEnv env = {});
  // Stores what a compile that ran discovered (for a Rustc entry also its dep-info's env-deps);
  // returns the key to store its outputs under, or none when the key is unknown or an input
  // hash is missing.
  std::optional<ContentHash> update_context(const ContentHash& key, scanner::ScanResult scan,
                                            const CurrentHashes& hashes,
                                            std::optional<EnvDeps> env_deps = std::nullopt,
                                            Observed observed = {});

  // Looks for a file that would shadow a header of the context now, and for a place a header
  // probe looked whose answer changed (one `exists` call per candidate and place, no lock held
  // meanwhile), when its check is pending; the probes' watch directories are found again with
  // `watch_dir`. The entry keeps `start.armed_by` as its `places_armed_by`, and stays pending
  // when a batch applied since `start.looked_at` touches its places. Returns the entry's shadow
  // state afterwards, none for an unknown key.
  std::optional<ShadowCheck> verify_shadowing(const ContentHash& key, shadow::ExistsFn exists,
                                              WatchDirFn watch_dir, LookStart start = {});
  // The same with each place's parent as its watch directory.
  std::optional<ShadowCheck> verify_shadowing(const ContentHash& key, shadow::ExistsFn exists);
  // The context's shadow and probe check is pending again (nothing watches some of its places, so
  // no event would tell of a change there). Whether a known context's check was clear.
  bool mark_places_unchecked(const ContentHash& key);
  // The same for every context whose check is clear: events were lost, so no answer the watcher
  // kept may stand until each is checked again, as after a restart. Returns the number marked.
  std::size_t mark_all_places_unchecked();
  // A file appeared in `dir`: every context that searches it for user includes, or whose header
  // probes `dir` watches, checks again before its next hit. Returns the number of contexts marked.
  std::size_t mark_shadow_unchecked(const NormalizedPath& dir);
  // Files appeared or changed at these paths: a context checks again before its next hit when one
  // of them lies in a directory it searches for user includes or in one of its `probe_dirs`
  // under a name in its `shadow_names`, or in a directory that watches its header probes on the
  // way to a probed place. Other names there (the objects, depfiles and temporaries a compile or a
  // restore writes) leave it as it is. Returns the number of contexts marked.
  std::size_t mark_shadow_unchecked(std::span<const NormalizedPath> changed);
  // One settled watcher batch of changed and removed paths under its change clock tick: marks
  // as above, and is kept a while so that an update whose places were looked at before `tick`
  // (`Observed::looked_at`) is held against it. Returns the number of contexts marked.
  std::size_t apply_watch_batch(std::uint64_t tick, std::span<const NormalizedPath> changed,
                                std::span<const NormalizedPath> removed);
  // Events were lost at `tick`: `mark_all_places_unchecked`, and an update whose places were
  // looked at before it checks again too.
  std::size_t apply_lost_events(std::uint64_t tick);

  // Removes contexts unused for longer than `max_age`, then the file nodes no remaining context
  // refers to; returns the number of contexts removed.
  std::size_t trim(MonoClock::duration max_age);
  void clear();
  DepGraphStats stats() const;

  // The maps themselves, for the snapshot and for tests.
  FileMap& files() { return files_; }
  const FileMap& files() const { return files_; }
  ContextMap& contexts() { return contexts_; }
  const ContextMap& contexts() const { return contexts_; }
  // Held by a snapshot save from trim to rename: the periodic and the shutdown save of this
  // graph may overlap, saves of other graphs need not wait.
  std::mutex& save_mutex() { return save_mutex_; }
  // The table this graph's paths are interned in (a snapshot load interns through it too).
  kestrum_core::PathInterner& paths() { return paths_; }

  // Makes the context's paths share the texts stored in the path table.
  void intern_paths(context::CompileContext& context);

private:
  enum class Reasons { Give, Omit };
  CheckVerdict decide(const ContentHash& key, ChangedFn changed, const CurrentHashes& hashes,
                      RequestEnv env, Reasons reasons);

  // The watcher batches applied lately, oldest first, for updates in flight: the window from an
  // update's look at its places to its write is short, so a few suffice; an update that looked
  // before the oldest kept checks again.
  struct RecentBatch {
    std::uint64_t tick = 0;
    std::vector<NormalizedPath> paths; // empty with `lost`
    bool lost = false;
  };
  static constexpr std::size_t kRecentBatches = 64;
  void keep_batch(RecentBatch batch);
  // Whether a batch kept after `looked_at` touches the entry's places (true when one may have
  // been dropped).
  bool touched_since(ContextEntry& e, std::uint64_t looked_at);

  std::mutex save_mutex_;
  std::mutex recent_mutex_;
  std::deque<RecentBatch> recent_;
  std::uint64_t recent_dropped_through_ = 0; // the tick of the last batch dropped
  kestrum_core::PathInterner paths_;
  FileMap files_;
  ContextMap contexts_;
  std::atomic<std::uint64_t> checks_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

} // namespace kestrum_depgraph::graph
