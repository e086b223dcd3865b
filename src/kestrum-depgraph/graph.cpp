#include "kestrum-depgraph/graph.hpp"

#include <algorithm>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/key_bytes.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::graph {
namespace {

using Kind = CheckVerdict::Kind;

constexpr auto kRelaxed = std::memory_order_relaxed;
// The most paths of one watcher batch kept for the updates in flight.
constexpr std::size_t kKeptPathsAtMost = 4096;

// Reason texts cost a format each; the per-source checks go without them.
template <typename... T> std::string reason_if(bool give, fmt::format_string<T...> f, T&&... args) {
  return give ? fmt::format(f, std::forward<T>(args)...) : std::string();
}

std::string short_hex(const ContentHash& h) {
  return h.to_hex().substr(0, 8);
}

// What is missing when the input pairs cannot be built.
struct MissingHash {
  std::string_view what; // "source", "header" or "force-include"
  const NormalizedPath* path;
};

// An input pair that borrows its path from the entry: the check builds, sorts and hashes these
// without copying a path; only what is stored gets owned copies.
struct PairRef {
  const NormalizedPath* path;
  ContentHash hash;
};
using PairRefs = std::vector<PairRef>;

// The source, then the resolved includes, then the force includes, each with its current hash.
std::variant<PairRefs, MissingHash> input_pairs(const context::CompileContext& ctx,
                                                const std::vector<NormalizedPath>& includes,
                                                const CurrentHashes& hashes) {
  PairRefs pairs;
  pairs.reserve(1 + includes.size() + ctx.force_includes.size());
  auto add = [&](const NormalizedPath& p) {
    auto it = hashes.find(p);
    if (it == hashes.end()) return false;
    pairs.push_back(PairRef{&p, it->second});
    return true;
  };
  if (!add(ctx.source_file)) return MissingHash{"source", &ctx.source_file};
  for (const auto& p : includes)
    if (!add(p)) return MissingHash{"header", &p};
  for (const auto& p : ctx.force_includes)
    if (!add(p)) return MissingHash{"force-include", &p};
  return pairs;
}

const ContentHash& pair_hash(const PairRef& p) {
  return p.hash;
}
const ContentHash& pair_hash(const FilePair& p) {
  return p.second;
}

template <typename Pair, typename PathOf>
ContentHash sorted_key(const ContentHash& context_key, std::vector<Pair>& pairs, PathOf path_of) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const Pair& a, const Pair& b) { return path_of(a) < path_of(b); });
  std::size_t size = kArtifactKeyTag.size() + 34;
  for (const auto& pair : pairs) size += path_of(pair).case_key().size() + 34;
  KeyBytes k(size);
  k.update(kArtifactKeyTag).nul().update(context_key).nul();
  for (const auto& pair : pairs)
    k.update(path_of(pair).case_key()).nul().update(pair_hash(pair)).nul();
  return k.finalize();
}

std::vector<FilePair> owned(const PairRefs& refs) {
  std::vector<FilePair> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.emplace_back(*r.path, r.hash);
  return out;
}

// The last component as text, or the whole display form when there is none.
std::string file_name_text(const NormalizedPath& p) {
  if (auto name = kestrum_core::path_util::file_name(p.path())) return platform::utf8_lossy(*name);
  return fmt::format("{}", p);
}

// ", drifted=[a.h,b.h(new)]" naming at most five files whose hash differs from the old list,
// which is sorted by path as the new pairs are.
std::string drift_text(const std::vector<FilePair>& old_pairs, const PairRefs& pairs) {
  if (old_pairs.empty()) return {};
  std::vector<std::string> names;
  for (const auto& [path, hash] : pairs) {
    auto it =
        std::lower_bound(old_pairs.begin(), old_pairs.end(), *path,
                         [](const FilePair& o, const NormalizedPath& p) { return o.first < p; });
    if (it == old_pairs.end() || !(it->first == *path))
      names.push_back(file_name_text(*path) + "(new)");
    else if (it->second != hash)
      names.push_back(file_name_text(*path));
    if (names.size() == 5) break;
  }
  if (names.empty()) return {};
  return fmt::format(", drifted=[{}]", fmt::join(names, ","));
}

// The first recorded variable whose value differs from the request's (the last value a name is
// given in `env` counts, as in the compiler's environment).
const EnvDep* differing_env_dep(const EnvDeps& deps, RequestEnv env) {
  for (const auto& dep : deps) {
    std::optional<std::string_view> now;
    for (const auto& [name, value] : env)
      if (name == dep.name) now = value;
    if (now != (dep.value ? std::optional<std::string_view>(*dep.value) : std::nullopt))
      return &dep;
  }
  return nullptr;
}

// Why the entry cannot give a hit whatever the hashes, if so: env-deps unknown or changed,
// shadowing unchecked or found. Sets the reason's kind in `kind`.
std::optional<std::string> blocked(const ContextEntry& e, RequestEnv env, bool give, Kind& kind) {
  kind = Kind::Cold;
  if (e.kind == ContextKind::Rustc) {
    if (!e.env_deps) return reason_if(give, "env-deps unknown (state=Cold)");
    if (const EnvDep* dep = differing_env_dep(*e.env_deps, env))
      return reason_if(give, "env-dep changed: {}", dep->name);
  }
  if (e.shadow == ShadowCheck::Unchecked) return reason_if(give, "include shadowing not checked");
  if (e.shadow == ShadowCheck::Shadowed) {
    kind = Kind::HeadersChanged;
    return reason_if(give, "header shadowed by {}", *e.shadowed_by);
  }
  return std::nullopt;
}

} // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
  case Kind::Hit:
    return "Hit";
  case Kind::SourceChanged:
    return "SourceChanged";
  case Kind::HeadersChanged:
    return "HeadersChanged";
  case Kind::Cold:
    return "Cold";
  case Kind::NeedsPreprocessor:
    return "NeedsPreprocessor";
  }
  return "Cold";
}

ContentHash artifact_key(const ContentHash& context_key, std::vector<FilePair>& pairs) {
  return sorted_key(context_key, pairs,
                    [](const FilePair& p) -> const NormalizedPath& { return p.first; });
}

namespace {
ContentHash artifact_key_of(const ContentHash& context_key, PairRefs& pairs) {
  return sorted_key(context_key, pairs,
                    [](const PairRef& p) -> const NormalizedPath& { return *p.path; });
}
const std::vector<std::string>& shadow_names_of(ContextEntry& e);
std::optional<std::string_view> first_below(std::string_view dir, std::string_view path);
} // namespace

ContentHash DepGraph::register_context(context::CompileContext context) {
  ContentHash key = context.context_key();
  return register_with_key(key, std::move(context));
}

ContentHash DepGraph::register_with_key(const ContentHash& key, context::CompileContext context,
                                        ContextKind kind) {
  if (contexts_.contains(key)) return key; // the common case: nothing to intern or copy
  intern_paths(context);
  ContextEntry entry;
  entry.context = std::move(context);
  entry.kind = kind;
  entry.last_used = MonoClock::now();
  contexts_.try_insert(key, std::move(entry)); // a known key keeps its entry untouched
  return key;
}

void DepGraph::intern_paths(context::CompileContext& c) {
  c.source_file = paths_.intern(c.source_file);
  for (auto* list : {&c.iquote, &c.user, &c.system, &c.after, &c.force_includes})
    paths_.intern_all(*list);
}

std::optional<std::vector<NormalizedPath>> DepGraph::get_includes(const ContentHash& key) const {
  return contexts_.read(key, [](const ContextEntry& e) { return e.resolved_includes; });
}

path_links::PathLinks DepGraph::get_links(const ContentHash& key) const {
  auto links = contexts_.read(key, [](const ContextEntry& e) { return e.links; });
  return links ? std::move(*links) : path_links::PathLinks{};
}

bool DepGraph::is_cold(const ContentHash& key) const {
  auto state = contexts_.read(key, [](const ContextEntry& e) { return e.state; });
  return !state || *state == ContextState::Cold;
}

CheckVerdict DepGraph::check(const ContentHash& key, ChangedFn changed, const CurrentHashes& hashes,
                             RequestEnv env) {
  return decide(key, changed, hashes, env, Reasons::Give);
}

CheckVerdict DepGraph::check_unit(const ContentHash& key, ChangedFn changed,
                                  const CurrentHashes& hashes, RequestEnv env) {
  return decide(key, changed, hashes, env, Reasons::Omit);
}

CheckVerdict DepGraph::decide(const ContentHash& key, ChangedFn changed,
                              const CurrentHashes& hashes, RequestEnv env, Reasons reasons) {
  checks_.fetch_add(1, kRelaxed);
  const bool give = reasons == Reasons::Give;
  auto miss = [&](Kind kind, std::string text) {
    misses_.fetch_add(1, kRelaxed);
    return CheckVerdict{kind, std::nullopt, {}, std::move(text)};
  };
  auto verdict = contexts_.write(key, [&](ContextEntry& e) -> CheckVerdict {
    e.last_used = MonoClock::now();
    if (e.state == ContextState::Cold)
      return miss(Kind::Cold, reason_if(give, "context never updated (state=Cold)"));
    if (e.has_computed_includes)
      return miss(Kind::NeedsPreprocessor,
                  reason_if(give, "has computed includes, needs preprocessor"));
    Kind blocked_kind;
    if (auto why = blocked(e, env, give, blocked_kind)) {
      CheckVerdict v = miss(blocked_kind, std::move(*why));
      if (blocked_kind == Kind::HeadersChanged) {
        e.state = ContextState::Drifted;
        v.changed_headers = {*e.shadowed_by};
      }
      return v;
    }

    const bool source_changed = changed(e.context.source_file);
    std::vector<NormalizedPath> changed_headers;
    for (const auto& p : e.resolved_includes)
      if (changed(p)) changed_headers.push_back(p);
    for (const auto& p : e.context.force_includes)
      if (changed(p)) changed_headers.push_back(p);
    if (!changed_headers.empty()) {
      e.state = ContextState::Drifted;
      CheckVerdict v = miss(Kind::HeadersChanged, reason_if(give, "headers changed: [{}]",
                                                            fmt::join(changed_headers, ", ")));
      v.changed_headers = std::move(changed_headers);
      return v;
    }

    auto built = input_pairs(e.context, e.resolved_includes, hashes);
    if (auto* missing = std::get_if<MissingHash>(&built))
      return miss(Kind::Cold,
                  reason_if(give, "{} hash missing: {}", missing->what, *missing->path));
    auto& pairs = std::get<PairRefs>(built);
    const ContentHash new_key = artifact_key_of(key, pairs);

    hits_.fetch_add(1, kRelaxed);
    if (source_changed) {
      e.artifact_key = new_key;
      return CheckVerdict{
          Kind::SourceChanged, new_key, {}, reason_if(give, "source content changed")};
    }
    if (e.artifact_key == new_key)
      return CheckVerdict{
          Kind::Hit, new_key, {}, reason_if(give, "hit: artifact_key={}", short_hex(new_key))};

    // The first check after an update: the stored key is absent or was made from other hashes.
    std::string text;
    if (give)
      text = fmt::format("hit: artifact_key={} (first check after update, was={}, files={}{})",
                         short_hex(new_key), e.artifact_key ? short_hex(*e.artifact_key) : "none",
                         pairs.size(), drift_text(e.last_file_hashes, pairs));
    e.artifact_key = new_key;
    if (give) e.last_file_hashes = owned(pairs);
    return CheckVerdict{Kind::Hit, new_key, {}, std::move(text)};
  });
  if (!verdict) return miss(Kind::Cold, reason_if(give, "context_key not registered"));
  return std::move(*verdict);
}

std::optional<ContentHash> DepGraph::check_fast_key(const ContentHash& key,
                                                    const CurrentHashes& hashes, RequestEnv env) {
  auto found = contexts_.read(key, [&](const ContextEntry& e) -> std::optional<ContentHash> {
    if (e.state == ContextState::Cold || e.has_computed_includes || !e.artifact_key)
      return std::nullopt;
    Kind unused;
    if (blocked(e, env, false, unused)) return std::nullopt;
    auto built = input_pairs(e.context, e.resolved_includes, hashes);
    auto* pairs = std::get_if<PairRefs>(&built);
    if (!pairs || artifact_key_of(key, *pairs) != *e.artifact_key) return std::nullopt;
    return e.artifact_key;
  });
  if (!found || !*found) return std::nullopt;
  hits_.fetch_add(1, kRelaxed);
  return *found;
}

std::optional<ContentHash> DepGraph::update_context(const ContentHash& key,
                                                    scanner::ScanResult scan,
                                                    const CurrentHashes& hashes,
                                                    std::optional<EnvDeps> env_deps,
                                                    Observed observed) {
  // The stored input pairs copy these paths and the context's, so they share them too.
  paths_.intern_all(scan.resolved_includes);
  auto result = contexts_.write(key, [&](ContextEntry& e) -> std::optional<ContentHash> {
    e.resolved_includes = std::move(scan.resolved_includes);
    e.unresolved_includes = std::move(scan.unresolved_includes);
    e.links = std::move(scan.links);
    e.has_computed_includes = scan.has_computed_includes;
    e.last_used = MonoClock::now();
    if (observed.lists) {
      auto& [iquote, user, system, after] = *observed.lists;
      for (auto* list : {&iquote, &user, &system, &after}) paths_.intern_all(*list);
      e.context.iquote = std::move(iquote);
      e.context.user = std::move(user);
      e.context.system = std::move(system);
      e.context.after = std::move(after);
    }
    // The compile that just ran searched the directories as they are now.
    e.include_dirs = shadow::supplying_dirs(shadow::SearchList::of(e.context), e.resolved_includes);
    e.shadow = ShadowCheck::Clear;
    e.shadowed_by.reset();
    e.shadow_present = std::move(observed.shadow_present);
    std::sort(e.shadow_present.begin(), e.shadow_present.end());
    e.probes = std::move(observed.probes);
    e.probe_dirs = std::move(observed.probe_dirs);
    e.places_armed_by = observed.armed_by;
    e.generation += 1;
    if (e.kind == ContextKind::Rustc) e.env_deps = std::move(env_deps);
    auto built = input_pairs(e.context, e.resolved_includes, hashes);
    auto* pairs = std::get_if<PairRefs>(&built);
    if (!pairs) return std::nullopt;
    ContentHash new_key = artifact_key_of(key, *pairs);
    e.state = ContextState::Updated;
    e.artifact_key = new_key;
    e.last_file_hashes = owned(*pairs);
    // A batch applied after the look was marked against the entry as it was before this write:
    // held against the new places now, or a file that came or went meanwhile would go untold.
    if (observed.looked_at && touched_since(e, *observed.looked_at))
      e.shadow = ShadowCheck::Unchecked;
    // Worked out now, under the write lock: a fast path reading the entry asks them.
    shadow_names_of(e);
    return new_key;
  });
  return result ? *result : std::nullopt;
}

std::optional<ShadowCheck> DepGraph::verify_shadowing(const ContentHash& key,
                                                      shadow::ExistsFn exists, WatchDirFn watch_dir,
                                                      LookStart start) {
  struct Pending {
    ShadowCheck state;
    shadow::SearchList list;
    std::vector<NormalizedPath> includes;
    std::vector<std::uint32_t> dirs;
    std::vector<NormalizedPath> force_includes;
    std::vector<std::string> present;
    std::vector<has_include::ProbeRecord> probes;
    std::uint64_t generation;
  };
  auto pending = contexts_.read(key, [](const ContextEntry& e) {
    if (e.shadow != ShadowCheck::Unchecked) return Pending{e.shadow, {}, {}, {}, {}, {}, {}, 0};
    return Pending{e.shadow,
                   shadow::SearchList::of(e.context),
                   e.resolved_includes,
                   e.include_dirs,
                   e.context.force_includes,
                   e.shadow_present,
                   e.probes,
                   e.generation};
  });
  if (!pending) return std::nullopt;
  if (pending->state != ShadowCheck::Unchecked) return pending->state;
  // The file system is asked with no lock held; the answer is kept only if no update came since.
  auto found = shadow::find_shadowing(
      pending->list, pending->includes, pending->dirs, [&](const std::string& candidate) {
        return !std::binary_search(pending->present.begin(), pending->present.end(), candidate) &&
               exists(candidate);
      });
  std::vector<NormalizedPath> probe_dirs;
  for (const auto& p : pending->probes) {
    if (!found && exists(p.path.path()) != p.existed) found = p.path.path();
    NormalizedPath dir(watch_dir(p.path.path()));
    if (std::find(probe_dirs.begin(), probe_dirs.end(), dir) == probe_dirs.end())
      probe_dirs.push_back(std::move(dir));
  }
  // Where a shadowing header or a precompiled one would appear is watched in the same way.
  const auto places =
      shadow::places(pending->list, pending->includes, pending->dirs, pending->force_includes);
  for (NormalizedPath& dir : shadow::place_dirs(places, watch_dir))
    if (std::find(probe_dirs.begin(), probe_dirs.end(), dir) == probe_dirs.end())
      probe_dirs.push_back(std::move(dir));
  return contexts_.write(key, [&](ContextEntry& e) {
    if (e.generation == pending->generation && e.shadow == ShadowCheck::Unchecked) {
      e.probe_dirs = std::move(probe_dirs);
      // A batch applied during the look passed the entry by (it was pending): held against the
      // places now, or a file that came or went after the look would go untold.
      if (found || !start.looked_at || !touched_since(e, *start.looked_at)) {
        e.shadow = found ? ShadowCheck::Shadowed : ShadowCheck::Clear;
        if (found) e.shadowed_by = NormalizedPath(std::move(*found));
        e.places_armed_by = start.armed_by;
      }
    }
    shadow_names_of(e);
    return e.shadow;
  });
}

std::optional<ShadowCheck> DepGraph::verify_shadowing(const ContentHash& key,
                                                      shadow::ExistsFn exists) {
  return verify_shadowing(key, exists, [](const std::string& path) {
    return std::string(kestrum_core::path_util::parent(path).value_or("/"));
  });
}

bool DepGraph::mark_places_unchecked(const ContentHash& key) {
  return contexts_
      .write(key,
             [](ContextEntry& e) {
               if (e.shadow != ShadowCheck::Clear) return false;
               e.shadow = ShadowCheck::Unchecked;
               return true;
             })
      .value_or(false);
}

std::size_t DepGraph::mark_all_places_unchecked() {
  std::size_t marked = 0;
  contexts_.for_each_mut([&](const ContentHash&, ContextEntry& e) {
    if (e.shadow != ShadowCheck::Clear) return;
    e.shadow = ShadowCheck::Unchecked;
    ++marked;
  });
  return marked;
}

std::size_t DepGraph::mark_shadow_unchecked(const NormalizedPath& dir) {
  std::size_t marked = 0;
  contexts_.for_each_mut([&](const ContentHash&, ContextEntry& e) {
    if (e.shadow != ShadowCheck::Clear) return;
    const auto& c = e.context;
    auto in = [&](const std::vector<NormalizedPath>& v) {
      return std::find(v.begin(), v.end(), dir) != v.end();
    };
    const auto source_dir = kestrum_core::path_util::parent(c.source_file.path());
    if (in(c.iquote) || in(c.user) || (source_dir && NormalizedPath(*source_dir) == dir) ||
        in(e.probe_dirs)) {
      e.shadow = ShadowCheck::Unchecked;
      ++marked;
    }
  });
  return marked;
}

namespace {

// The first component of `path` below `dir`, when `dir` holds it.
std::optional<std::string_view> first_below(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.size() <= dir.size() + 1 || !path.starts_with(dir)) return std::nullopt;
  std::size_t from = dir.size();
  if (dir != "/") {
    if (path[from] != '/') return std::nullopt;
    ++from;
  }
  const std::size_t end = path.find('/', from);
  return path.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

const std::vector<std::string>& shadow_names_of(ContextEntry& e) {
  if (e.shadow_names_generation == e.generation) return e.shadow_names;
  const auto list = shadow::SearchList::of(e.context);
  absl::flat_hash_set<std::string> names;
  // Every entry on the way from a directory of the list to the header, and a precompiled header
  // beside it: a new one of those, in a directory that watches a place, may change what is read.
  auto add = [&](const NormalizedPath& header) {
    if (auto name = kestrum_core::path_util::file_name(header.path())) {
      names.emplace(*name);
      names.insert(std::string(*name) + ".gch");
    }
    for (const auto& d : list.dirs)
      if (auto first = first_below(d.path(), header.path())) {
        names.emplace(*first);
        names.insert(std::string(*first) + ".gch");
        const auto at = static_cast<std::size_t>(first->data() - header.path().data());
        for (std::string_view rest = std::string_view(header.path()).substr(at);
             rest.find('/') != std::string_view::npos;) {
          rest.remove_prefix(rest.find('/') + 1);
          names.emplace(rest.substr(0, rest.find('/')));
        }
      }
  };
  std::for_each(e.resolved_includes.begin(), e.resolved_includes.end(), add);
  std::for_each(e.context.force_includes.begin(), e.context.force_includes.end(), add);
  // A directory of the list that does not exist yet is watched from the nearest one above it:
  // it tells of the list's directory appearing by a name on the way.
  for (const auto& d : list.dirs)
    for (std::string_view rest = d.path(); !rest.empty();) {
      const auto cut = rest.find('/');
      if (cut != 0) names.emplace(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  e.shadow_names.assign(names.begin(), names.end());
  std::sort(e.shadow_names.begin(), e.shadow_names.end());
  e.shadow_names_generation = e.generation;
  return e.shadow_names;
}

// The names that appeared, changed or went away, by directory.
using NamesByDir = absl::flat_hash_map<std::string_view, std::vector<std::string_view>>;

// The paths themselves.
using ChangedPaths = absl::flat_hash_set<std::string_view>;

void add_names(NamesByDir& by_dir, ChangedPaths& changed, std::span<const NormalizedPath> paths) {
  for (const auto& p : paths) {
    changed.insert(p.path());
    auto dir = kestrum_core::path_util::parent(p.path());
    auto name = kestrum_core::path_util::file_name(p.path());
    if (dir && name) by_dir[*dir].push_back(*name);
  }
}

// Whether an entry named in `by_dir` may change what the context's compile finds: a name a
// header could be found under in a directory it searches for user includes or in one of its
// `probe_dirs`, or a name on the way to a probed place in a directory that watches it. Other
// names there (the objects, depfiles and temporaries a compile or a restore writes) do not.
bool places_touched(ContextEntry& e, const NamesByDir& by_dir, const ChangedPaths& changed) {
  const auto& c = e.context;
  // A folder of its places changed itself (its mode, or it was made or moved anew): a place
  // below one that can no longer be searched is one the compiler stops at.
  const auto changed_itself = [&](const std::vector<NormalizedPath>& dirs) {
    return std::any_of(dirs.begin(), dirs.end(),
                       [&](const NormalizedPath& d) { return changed.contains(d.path()); });
  };
  if (!changed.empty() &&
      (changed_itself(e.probe_dirs) || changed_itself(c.iquote) || changed_itself(c.user)))
    return true;
  const auto source_dir = kestrum_core::path_util::parent(c.source_file.path());
  auto searched = [&](std::string_view dir) {
    auto in = [&](const std::vector<NormalizedPath>& v) {
      return std::any_of(v.begin(), v.end(),
                         [&](const NormalizedPath& d) { return d.path() == dir; });
    };
    return (source_dir && *source_dir == dir) || in(c.iquote) || in(c.user);
  };
  auto probed = [&](std::string_view dir, std::string_view name) {
    return std::any_of(e.probes.begin(), e.probes.end(), [&](const has_include::ProbeRecord& p) {
      return first_below(dir, p.path.path()) == name;
    });
  };
  for (const auto& [dir, names] : by_dir) {
    const bool user_dir = searched(dir);
    const bool probe_dir = std::any_of(e.probe_dirs.begin(), e.probe_dirs.end(),
                                       [&](const NormalizedPath& d) { return d.path() == dir; });
    if (!user_dir && !probe_dir) continue;
    // A directory that watches a place (a probe's, a shadowing candidate's or a precompiled
    // header's, or the nearest existing one on the way to it) tells of it by such a name.
    const auto& shadowing = shadow_names_of(e);
    const bool hit = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return std::binary_search(shadowing.begin(), shadowing.end(), name) ||
             (probe_dir && probed(dir, name));
    });
    if (hit) return true;
  }
  return false;
}

std::size_t mark_touched(DepGraph::ContextMap& contexts, const NamesByDir& by_dir,
                         const ChangedPaths& changed) {
  if (by_dir.empty()) return 0;
  std::size_t marked = 0;
  contexts.for_each_mut([&](const ContentHash&, ContextEntry& e) {
    if (e.shadow != ShadowCheck::Clear || !places_touched(e, by_dir, changed)) return;
    e.shadow = ShadowCheck::Unchecked;
    ++marked;
  });
  return marked;
}

} // namespace

bool place_name_matters(const ContextEntry& e, std::string_view dir, std::string_view name) {
  if (e.shadow_names_generation != e.generation) return true;
  if (std::binary_search(e.shadow_names.begin(), e.shadow_names.end(), name)) return true;
  return std::any_of(e.probes.begin(), e.probes.end(), [&](const has_include::ProbeRecord& p) {
    return first_below(dir, p.path.path()) == name;
  });
}

std::size_t DepGraph::mark_shadow_unchecked(std::span<const NormalizedPath> changed) {
  NamesByDir by_dir;
  ChangedPaths paths;
  add_names(by_dir, paths, changed);
  return mark_touched(contexts_, by_dir, paths);
}

std::size_t DepGraph::apply_watch_batch(std::uint64_t tick, std::span<const NormalizedPath> changed,
                                        std::span<const NormalizedPath> removed) {
  // Kept before any context is marked: an update that reads the kept batches after this has
  // written its entry before the marks below reach it, so one of the two sees the other.
  // A batch of a whole tree's worth (a checkout switched) is kept as lost events: an update in
  // flight then checks again, and the memory kept stays small.
  RecentBatch batch{tick, {}, changed.size() + removed.size() > kKeptPathsAtMost};
  if (!batch.lost) {
    batch.paths.reserve(changed.size() + removed.size());
    batch.paths.insert(batch.paths.end(), changed.begin(), changed.end());
    batch.paths.insert(batch.paths.end(), removed.begin(), removed.end());
  }
  keep_batch(std::move(batch));
  NamesByDir by_dir;
  ChangedPaths paths;
  add_names(by_dir, paths, changed);
  add_names(by_dir, paths, removed);
  return mark_touched(contexts_, by_dir, paths);
}

std::size_t DepGraph::apply_lost_events(std::uint64_t tick) {
  keep_batch(RecentBatch{tick, {}, true});
  return mark_all_places_unchecked();
}

void DepGraph::keep_batch(RecentBatch batch) {
  std::lock_guard lock(recent_mutex_);
  recent_.push_back(std::move(batch));
  while (recent_.size() > kRecentBatches) {
    recent_dropped_through_ = std::max(recent_dropped_through_, recent_.front().tick);
    recent_.pop_front();
  }
}

bool DepGraph::touched_since(ContextEntry& e, std::uint64_t looked_at) {
  std::lock_guard lock(recent_mutex_);
  if (looked_at < recent_dropped_through_) return true;
  NamesByDir by_dir;
  ChangedPaths paths;
  for (const RecentBatch& b : recent_) {
    if (b.tick <= looked_at) continue;
    if (b.lost) return true;
    add_names(by_dir, paths, b.paths);
  }
  return !by_dir.empty() && places_touched(e, by_dir, paths);
}

std::size_t DepGraph::trim(MonoClock::duration max_age) {
  const auto now = MonoClock::now();
  std::size_t removed = contexts_.retain([&](const ContentHash&, const ContextEntry& e) {
    auto age = e.last_used > now ? MonoClock::duration::zero() : now - e.last_used;
    return age <= max_age;
  });
  // Only snapshots bring file nodes; without any there is nothing to collect references for.
  if (files_.empty()) {
    paths_.sweep();
    return removed;
  }
  absl::flat_hash_set<NormalizedPath> referenced;
  contexts_.for_each([&](const ContentHash&, const ContextEntry& e) {
    referenced.insert(e.resolved_includes.begin(), e.resolved_includes.end());
    referenced.insert(e.context.source_file);
    referenced.insert(e.context.force_includes.begin(), e.context.force_includes.end());
  });
  files_.retain([&](const NormalizedPath& p, const FileNode&) { return referenced.contains(p); });
  referenced.clear();
  paths_.sweep();
  return removed;
}

void DepGraph::clear() {
  files_.clear();
  contexts_.clear();
  paths_.sweep();
  checks_.store(0, kRelaxed);
  hits_.store(0, kRelaxed);
  misses_.store(0, kRelaxed);
}

DepGraphStats DepGraph::stats() const {
  return DepGraphStats{files_.size(), contexts_.size(), checks_.load(kRelaxed),
                       hits_.load(kRelaxed), misses_.load(kRelaxed)};
}

} // namespace kestrum_depgraph::graph
