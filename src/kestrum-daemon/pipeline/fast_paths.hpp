// The fast paths of compile requests: answering a repeated request from `request_map` and
// `verified_contexts` before the command line is classified (first) or before anything is hashed
// (second). A decision is trusted only while it is younger than 60 seconds and everything it
// rests on is unchanged as the watcher tells it: the source, the includes, the force includes
// (option-named input files among them) each unchanged and watched under that spelling and no
// link, no file appeared where it would shadow an include (each watch armed before what it vouches
// for was hashed or looked at: a watch armed later did not see what came between), rustc's recorded
// env-deps still have their values, and the compiler and its assembler (or the rustc toolchain)
// keep their stat identities. Nothing is vouched for while an event the kernel queued before the
// question may still be on its way to a directory the decision rests on (or an event of lost events
// anywhere): the request then takes the stat-validated check, which sees the edit. Events in other
// directories (the outputs a miss or a restore writes) do not hold a decision up. These functions
// decide which artifact may answer; restoring it is the handler's. Thread-safety: every function
// may run on any thread at once; they only read the shared maps (one stat per recorded tool file,
// no hashing).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum-daemon/toolchain/context_builder.hpp"
#include "kestrum-daemon/toolchain/fast_path_maps.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-fscache/file_identity.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "kestrum-watcher/watch_barrier.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

using namespace toolchain;

using MonoTime = std::chrono::steady_clock::time_point;
using RequestEnv = kestrum_depgraph::graph::RequestEnv;

// A decision is usable while fewer than this many whole seconds have passed since it was made.
inline constexpr std::chrono::seconds kFastKeyLifetime{60};

bool fast_key_young(MonoTime checked_at, MonoTime now);

// Whether every recorded file still has its identity, absent ones still absent (one stat each;
// a record marked unusable never holds). A record equal to one of `checked`, identities a stat
// has just found unchanged, holds without another stat.
bool tools_unchanged(std::span<const kestrum_fscache::FileIdentity> tools,
                     std::span<const kestrum_fscache::FileIdentity> checked = {});

// Whether every event the kernel queued before the call, in any directory, has been applied to
// the file state (a few atomic loads and one ioctl, never waiting); false without a running
// watcher. The fast paths ask the same per directory (`context_files_fresh`).
bool watcher_settled(const server::ServerState& state);

// Whether the watcher's event thread has counted every event the kernel queued before the call
// (the first half of a `SettledDirs` question, never waiting); false without a running watcher.
bool watcher_drained(const server::ServerState& state);

// The watcher's answer for one decision, taken when it is made: every event queued before then
// that touched a directory or an entry asked about has been applied. Ask each directory before
// reading what the watcher changes there (the change journal, a context's shadow state, remembered
// listings). Events elsewhere (a restore writing into an output directory) hold nothing up. One
// instance belongs to one thread.
class SettledDirs {
public:
  // How long the question may wait for the watcher's event thread to count what the kernel
  // holds: not at all, or patiently (off the runtime threads only). While clients hit at once, the
  // outputs their restores write keep the kernel's queue seldom empty at the moment asked, and on
  // a busy machine the event thread may not run for some milliseconds; declining then sends each
  // hit to the full check (its context built again, every include's precompiled-header places
  // statted, every input hashed), which costs far more than a wait that costs no CPU.
  enum class Wait { None, Patient };
  explicit SettledDirs(const server::ServerState& state, Wait wait = Wait::None);
  // False without a watcher, while an event may not have been counted yet, or while lost events
  // are unapplied: then no directory is settled.
  bool drained() const { return applied_.has_value(); }
  // Nothing pending for any entry of the directory (a name that appeared, changed or went).
  bool in(std::string_view dir);
  // Nothing pending for the directory itself or for an entry of it whose name `matters`.
  bool in(std::string_view dir, absl::FunctionRef<bool(std::string_view)> matters);
  // Nothing pending for this entry (a file's content, or what a name leads to).
  bool entry(const NormalizedPath& p);

private:
  std::shared_ptr<kestrum_watcher::WatchBarrier> barrier_;
  std::optional<std::uint64_t> applied_;
  static constexpr std::size_t kKnownAtMost = 16;
  std::vector<std::string> settled_, busy_; // directories already asked, the first few of each
};

// The count of watch armings so far (0 without a watcher). Read before hashing inputs or looking
// at places: a decision rests only on watches armed by then.
std::uint64_t armed_so_far(const server::ServerState& state);

// The count of watch armings and the change clock, read now, before a look at places.
kestrum_depgraph::graph::LookStart look_start(const server::ServerState& state);

// The graph's pending shadow and probe check of a context (`toolchain::verify_context_places`),
// held against the watches armed and the batches applied since just before it looked (looked at
// again while such a batch leaves it pending, a few times at most).
void verify_context_places(const server::ServerState& state, const ContentHash& key);

// Whether the context's inputs are as they were at `clock`: the source, includes and force
// includes each `unchanged_and_watched` in a directory armed by `armed_by`; its shadow check clear
// and every user directory where a shadowing header could appear armed, as is every directory that
// watches a place its header probes looked; a rustc context's env-deps equal in `env` (the
// environment the compiler gets). Every directory named here (those of the files, the shadowing
// ones, the probes') must be settled in the watcher's barrier first. A context the graph no longer
// knows is not fresh.
bool context_files_fresh(const server::ServerState& state, const ContentHash& context_key,
                         const NormalizedPath& source, std::uint64_t clock, std::uint64_t armed_by,
                         RequestEnv env, SettledDirs::Wait wait = SettledDirs::Wait::None);

// Whether every directory where a shadowing header could appear, and every one that watches a
// place the context's header probes looked, is armed and settled: only then has every event the
// kernel queued there before the call reached the context's shadow state. False for a context
// the graph does not know, and while the watcher may still hold such an event back. `wait` as for
// `SettledDirs`.
bool context_places_watched(const server::ServerState& state, const ContentHash& context_key,
                            SettledDirs::Wait wait = SettledDirs::Wait::None);

// Young, tools unchanged (those equal to one of `checked` taken as just statted) and files fresh.
bool fast_key_usable(const server::ServerState& state, const FastKeyEntry& entry,
                     const ContentHash& context_key, const NormalizedPath& source, RequestEnv env,
                     MonoTime now, std::span<const kestrum_fscache::FileIdentity> checked = {},
                     SettledDirs::Wait wait = SettledDirs::Wait::None);

struct FirstFastHit {
  RequestEntry request; // the request answered before under this fingerprint
  FastKeyEntry entry;   // the artifact its context was verified to produce
};

// The first fast path's decision for the request with this fingerprint (`request_fingerprint`
// of the compiler, expanded arguments, working directory and client environment); none unless
// the watcher runs and the entries are usable. `wait` as for `SettledDirs`.
std::optional<FirstFastHit> first_fast_path(const server::ServerState& state,
                                            const ContentHash& fingerprint, RequestEnv env,
                                            MonoTime now,
                                            SettledDirs::Wait wait = SettledDirs::Wait::None);

// The second fast path's decision for the registered context; none unless the watcher runs and
// the entry is usable for this request's absolute source path. `checked`: tool identities the
// caller has just found unchanged (the first fast path's request entry).
std::optional<FastKeyEntry>
second_fast_path(const server::ServerState& state, const ContentHash& context_key,
                 const NormalizedPath& source, RequestEnv env, MonoTime now,
                 std::span<const kestrum_fscache::FileIdentity> checked = {},
                 SettledDirs::Wait wait = SettledDirs::Wait::None);

// The entry a full hit writes: `clock` is the request's start clock (the one its inputs were
// validated against) and `armed_by` the count of armings read before it, `checked_at` the
// instant of the hit.
FastKeyEntry make_fast_key_entry(std::string artifact_key_hex, MonoTime checked_at,
                                 std::uint64_t clock, std::uint64_t armed_by,
                                 const BuiltContext& built);

} // namespace kestrum_daemon::pipeline
