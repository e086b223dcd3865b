#include "kestrum-daemon/pipeline/fast_paths.hpp"

#include <algorithm>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-depgraph/shadow.hpp"

namespace kestrum_daemon::pipeline {

namespace graph = kestrum_depgraph::graph;
namespace shadow = kestrum_depgraph::shadow;

namespace {

constexpr std::chrono::milliseconds kPatientWait{20};

// The value the compiler sees for `name` (the last one given), none when unset.
std::optional<std::string_view> value_in(RequestEnv env, std::string_view name) {
  std::optional<std::string_view> out;
  for (const auto& [n, v] : env)
    if (n == name) out = v;
  return out;
}

bool env_deps_hold(const graph::EnvDeps& deps, RequestEnv env) {
  return std::all_of(deps.begin(), deps.end(), [&](const graph::EnvDep& d) {
    auto now = value_in(env, d.name);
    return d.value ? now && *now == *d.value : !now;
  });
}

// A directory where a file appearing would change the context's answer: armed since before the
// places were last looked at (a watch armed later did not see what came between), and settled
// when asked for a decision, as far as the names that could change it go.
bool place_watched(const graph::ContextEntry& e, const NormalizedPath& dir,
                   const platform::ArmedDirectories* armed, SettledDirs* settled) {
  if (!armed) return false;
  const auto since = armed->armed_at(dir.path());
  if (!since || *since > e.places_armed_by) return false;
  return !settled || settled->in(dir.path(), [&](std::string_view name) {
    return graph::place_name_matters(e, dir.path(), name);
  });
}

// The user directories searched before the one that supplied some include: a file appearing in
// one of them could be included instead. Each must be watched, or its appearance goes unseen.
bool shadow_dirs_watched(const graph::ContextEntry& e, const platform::ArmedDirectories* armed,
                         SettledDirs* settled) {
  std::uint32_t last = 0;
  for (std::uint32_t d : e.include_dirs)
    if (d != shadow::kNoDirectory) last = std::max(last, d);
  if (last == 0) return true;
  const auto list = shadow::SearchList::of(e.context);
  const std::size_t n = std::min<std::size_t>(last, list.user_count);
  // A directory listed again further on stands first for a directory of the driver's whose place
  // is not known: its places are watched from the nearest existing directory, among the probes'.
  const auto listed_later = [&](std::size_t k) {
    return std::find(list.dirs.begin() + static_cast<std::ptrdiff_t>(list.user_count),
                     list.dirs.end(), list.dirs[k]) != list.dirs.end();
  };
  for (std::size_t k = 0; k < n; ++k)
    if (!listed_later(k) && !place_watched(e, list.dirs[k], armed, settled)) return false;
  return true;
}

// The directories of a decision's inputs, each asked once: whether the one holding a path was
// armed by `by`, the count read before the inputs were hashed (a watch armed later did not see
// what was written between the hash and the arming). One instance belongs to one thread.
class ArmedBefore {
public:
  ArmedBefore(const platform::ArmedDirectories* armed, std::uint64_t by) : armed_(armed), by_(by) {}
  bool holds(const NormalizedPath& p) {
    const auto parent = kestrum_core::path_util::parent(p.path());
    if (!armed_ || !parent) return false;
    for (const auto& [dir, armed] : known_)
      if (dir == *parent) return armed;
    const auto since = armed_->armed_at(std::string(*parent));
    const bool armed = since && *since <= by_;
    if (known_.size() < kKnownAtMost) known_.emplace_back(std::string(*parent), armed);
    return armed;
  }

private:
  static constexpr std::size_t kKnownAtMost = 16;
  const platform::ArmedDirectories* armed_;
  std::uint64_t by_;
  std::vector<std::pair<std::string, bool>> known_;
};

// The shadowing directories and those of the probes' places, all armed.
bool places_watched(const graph::ContextEntry& e, const platform::ArmedDirectories* armed,
                    SettledDirs* settled = nullptr) {
  if (!shadow_dirs_watched(e, armed, settled)) return false;
  // A file appearing where a header probe looked is told only by a watched directory.
  return std::all_of(e.probe_dirs.begin(), e.probe_dirs.end(),
                     [&](const NormalizedPath& d) { return place_watched(e, d, armed, settled); });
}

} // namespace

SettledDirs::SettledDirs(const server::ServerState& state, Wait wait)
    : barrier_(state.watch_barrier.load(std::memory_order_seq_cst)) {
  if (!barrier_) return;
  switch (wait) {
  case Wait::None:
    applied_ = barrier_->drained();
    break;
  case Wait::Patient:
    applied_ = barrier_->drained(kPatientWait);
    break;
  }
}

bool SettledDirs::in(std::string_view dir) {
  if (!applied_) return false;
  // A decision's inputs lie in a few directories: each is asked once.
  if (std::find(settled_.begin(), settled_.end(), dir) != settled_.end()) return true;
  if (std::find(busy_.begin(), busy_.end(), dir) != busy_.end()) return false;
  const bool settled = barrier_->settled_in(dir, *applied_);
  auto& seen = settled ? settled_ : busy_;
  if (seen.size() < kKnownAtMost) seen.emplace_back(dir);
  return settled;
}

bool SettledDirs::in(std::string_view dir, absl::FunctionRef<bool(std::string_view)> matters) {
  return in(dir) || (applied_ && barrier_->settled_in(dir, *applied_, matters));
}

bool SettledDirs::entry(const NormalizedPath& p) {
  const auto dir = kestrum_core::path_util::parent(p.path());
  // Every event on an entry touches its directory too; only where that directory has events
  // pending is the entry asked about on its own.
  return in(dir ? *dir : std::string_view("/")) ||
         (applied_ && barrier_->settled_in(p.path(), *applied_));
}

bool context_places_watched(const server::ServerState& state, const ContentHash& context_key,
                            SettledDirs::Wait wait) {
  // The shadow state tells only of the events applied: a file that came to a place just before
  // the request, its event still on the way, is looked for.
  SettledDirs settled(state, wait);
  if (!settled.drained()) return false;
  const auto armed = state.armed_dirs.load(std::memory_order_acquire);
  return state.dep_graph->contexts()
      .read(context_key,
            [&](const graph::ContextEntry& e) { return places_watched(e, armed.get(), &settled); })
      .value_or(false);
}

bool fast_key_young(MonoTime checked_at, MonoTime now) {
  if (now < checked_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - checked_at) < kFastKeyLifetime;
}

bool tools_unchanged(std::span<const kestrum_fscache::FileIdentity> tools,
                     std::span<const kestrum_fscache::FileIdentity> checked) {
  return std::all_of(tools.begin(), tools.end(), [&](const kestrum_fscache::FileIdentity& t) {
    // Under one PATH the request's tools and its context's are the same files: each is statted
    // once per hit. An unusable record is never among `checked`, and never equals a fresh stat.
    if (t.usable && std::find(checked.begin(), checked.end(), t) != checked.end()) return true;
    return identify(t.path) == t;
  });
}

bool watcher_settled(const server::ServerState& state) {
  const auto barrier = state.watch_barrier.load(std::memory_order_seq_cst);
  return barrier && barrier->settled();
}

bool watcher_drained(const server::ServerState& state) {
  const auto barrier = state.watch_barrier.load(std::memory_order_seq_cst);
  return barrier && barrier->drained().has_value();
}

std::uint64_t armed_so_far(const server::ServerState& state) {
  const auto armed = state.armed_dirs.load(std::memory_order_acquire);
  return armed ? armed->generation() : 0;
}

kestrum_depgraph::graph::LookStart look_start(const server::ServerState& state) {
  kestrum_depgraph::graph::LookStart start;
  // The armings first: a watch armed after this count may have missed what the look sees.
  start.armed_by = armed_so_far(state);
  start.looked_at = state.cache_system.current_clock();
  return start;
}

void verify_context_places(const server::ServerState& state, const ContentHash& key) {
  // A batch applied during the look leaves the check pending, though most such batches tell of
  // what happened before it (the watcher hands events on in settled batches): looked at again, a
  // few times at most, before the request takes the check as not done.
  constexpr int kLooksAtMost = 3;
  for (int look = 0; look < kLooksAtMost; ++look)
    if (toolchain::verify_context_places(*state.dep_graph, key, look_start(state)) !=
        kestrum_depgraph::graph::ShadowCheck::Unchecked)
      return;
}

bool context_files_fresh(const server::ServerState& state, const ContentHash& context_key,
                         const NormalizedPath& source, std::uint64_t clock, std::uint64_t armed_by,
                         RequestEnv env, SettledDirs::Wait wait) {
  // First: only once every edit made before now in a directory asked about below has been
  // applied do the reads that follow it see the edit.
  SettledDirs settled(state, wait);
  if (!settled.drained()) return false;
  const kestrum_fscache::CoverageView cache(state.cache_system);
  const auto armed = state.armed_dirs.load(std::memory_order_acquire);
  ArmedBefore armed_before(armed.get(), armed_by);
  auto fresh = state.dep_graph->contexts().read(context_key, [&](const graph::ContextEntry& e) {
    if (e.kind == graph::ContextKind::Rustc && !(e.env_deps && env_deps_hold(*e.env_deps, env)))
      return false;
    // The places first: the shadow state below is what the watcher's events there leave.
    if (!places_watched(e, armed.get(), &settled) || e.shadow != graph::ShadowCheck::Clear)
      return false;
    // A path through symbolic links holds while the watcher vouches for every link's entry and
    // for the file the links led to.
    const auto& links = e.links.links;
    if (!std::all_of(
            links.begin(), links.end(), [&](const kestrum_depgraph::path_links::PathLink& l) {
              return settled.entry(l.path) && cache.entry_unchanged_and_watched(l.path, clock) &&
                     armed_before.holds(l.path);
            }))
      return false;
    auto vouched = [&](const NormalizedPath& p) {
      return settled.entry(p) && cache.unchanged_and_watched(p, clock) && armed_before.holds(p);
    };
    auto unchanged = [&](const NormalizedPath& p) {
      if (vouched(p)) return true;
      const NormalizedPath* resolved = e.links.resolved_of(p);
      return resolved && vouched(*resolved);
    };
    return unchanged(source) &&
           std::all_of(e.resolved_includes.begin(), e.resolved_includes.end(), unchanged) &&
           std::all_of(e.context.force_includes.begin(), e.context.force_includes.end(), unchanged);
  });
  return fresh.value_or(false);
}

bool fast_key_usable(const server::ServerState& state, const FastKeyEntry& entry,
                     const ContentHash& context_key, const NormalizedPath& source, RequestEnv env,
                     MonoTime now, std::span<const kestrum_fscache::FileIdentity> checked,
                     SettledDirs::Wait wait) {
  return fast_key_young(entry.checked_at, now) && tools_unchanged(entry.tools, checked) &&
         context_files_fresh(state, context_key, source, entry.clock, entry.armed_by, env, wait);
}

std::optional<FirstFastHit> first_fast_path(const server::ServerState& state,
                                            const ContentHash& fingerprint, RequestEnv env,
                                            MonoTime now, SettledDirs::Wait wait) {
  if (!state.watcher_active.load(std::memory_order_acquire)) return std::nullopt;
  auto request = state.request_map.get(fingerprint);
  if (!request || !tools_unchanged(request->tools)) return std::nullopt;
  auto entry = second_fast_path(state, request->context_key, request->source, env, now,
                                request->tools, wait);
  if (!entry) return std::nullopt;
  return FirstFastHit{std::move(*request), std::move(*entry)};
}

std::optional<FastKeyEntry>
second_fast_path(const server::ServerState& state, const ContentHash& context_key,
                 const NormalizedPath& source, RequestEnv env, MonoTime now,
                 std::span<const kestrum_fscache::FileIdentity> checked, SettledDirs::Wait wait) {
  if (!state.watcher_active.load(std::memory_order_acquire)) return std::nullopt;
  auto entry = state.verified_contexts.get(context_key);
  if (!entry || !fast_key_usable(state, *entry, context_key, source, env, now, checked, wait))
    return std::nullopt;
  return entry;
}

FastKeyEntry make_fast_key_entry(std::string artifact_key_hex, MonoTime checked_at,
                                 std::uint64_t clock, std::uint64_t armed_by,
                                 const BuiltContext& built) {
  return FastKeyEntry{std::move(artifact_key_hex), checked_at, clock, built.tools, armed_by};
}

} // namespace kestrum_daemon::pipeline
