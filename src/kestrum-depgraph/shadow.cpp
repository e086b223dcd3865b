#include "kestrum-depgraph/shadow.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path_util.hpp"

namespace kestrum_depgraph::shadow {
namespace {

// The part of `path` below `dir`, or none when `dir` does not hold it.
std::optional<std::string_view> name_below(const NormalizedPath& dir, const NormalizedPath& path) {
  const std::string_view d = dir.path();
  const std::string_view p = path.path();
  if (d.empty()) return std::nullopt;
  if (d == "/") return p.size() > 1 && p.front() == '/' ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() <= d.size() + 1 || !p.starts_with(d) || p[d.size()] != '/') return std::nullopt;
  return p.substr(d.size() + 1);
}

} // namespace

SearchList SearchList::of(const context::CompileContext& c) {
  SearchList l;
  l.dirs.reserve(1 + c.iquote.size() + c.user.size() + c.system.size() + c.after.size());
  auto parent = kestrum_core::path_util::parent(c.source_file.path());
  l.dirs.emplace_back(parent ? std::string(*parent) : std::string());
  l.dirs.insert(l.dirs.end(), c.iquote.begin(), c.iquote.end());
  l.dirs.insert(l.dirs.end(), c.user.begin(), c.user.end());
  l.user_count = l.dirs.size();
  l.dirs.insert(l.dirs.end(), c.system.begin(), c.system.end());
  l.dirs.insert(l.dirs.end(), c.after.begin(), c.after.end());
  return l;
}

std::vector<std::uint32_t> supplying_dirs(const SearchList& list,
                                          std::span<const NormalizedPath> includes) {
  std::vector<std::uint32_t> out;
  out.reserve(includes.size());
  for (const auto& inc : includes) {
    std::uint32_t found = kNoDirectory;
    for (std::size_t k = 0; k < list.dirs.size(); ++k) {
      if (name_below(list.dirs[k], inc)) {
        found = static_cast<std::uint32_t>(k);
        break;
      }
    }
    out.push_back(found);
  }
  return out;
}

std::vector<std::string> candidates(const SearchList& list,
                                    std::span<const NormalizedPath> includes,
                                    std::span<const std::uint32_t> dirs) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  // Most headers have one candidate or none: sized once, not grown step by step.
  out.reserve(includes.size());
  seen.reserve(includes.size());
  for (std::size_t i = 0; i < includes.size() && i < dirs.size(); ++i) {
    // A header under nested user directories may have been named from any of them; a system
    // header by its name below the directory that supplied it.
    const std::size_t last =
        dirs[i] >= list.user_count && dirs[i] < list.dirs.size() ? dirs[i] + 1 : list.dirs.size();
    for (std::size_t k = dirs[i]; k < last; ++k) {
      auto name = name_below(list.dirs[k], includes[i]);
      if (!name) continue;
      for (std::size_t j = 0; j < k; ++j) {
        if (list.dirs[j].empty()) continue;
        std::string candidate = kestrum_core::path_util::join(list.dirs[j].path(), *name);
        // A directory listed twice finds the header itself.
        if (candidate == includes[i].path()) continue;
        if (seen.insert(candidate).second) out.push_back(std::move(candidate));
      }
    }
  }
  return out;
}

std::vector<std::string> places(const SearchList& list, std::span<const NormalizedPath> includes,
                                std::span<const std::uint32_t> dirs,
                                std::span<const NormalizedPath> force_includes) {
  std::vector<std::string> out = candidates(list, includes, dirs);
  const std::size_t shadowing = out.size();
  for (std::size_t i = 0; i < shadowing; ++i) out.push_back(out[i] + ".gch");
  // Under every directory up to one that holds the header, under each name it is found by.
  auto gch_under_list = [&](const NormalizedPath& header, std::size_t from) {
    for (std::size_t k = from; k < list.dirs.size(); ++k) {
      auto name = name_below(list.dirs[k], header);
      if (!name) continue;
      for (std::size_t j = 0; j <= k; ++j)
        if (!list.dirs[j].empty())
          out.push_back(kestrum_core::path_util::join(list.dirs[j].path(), *name) + ".gch");
    }
  };
  for (std::size_t i = 0; i < includes.size(); ++i)
    gch_under_list(includes[i], i < dirs.size() && dirs[i] != kNoDirectory ? dirs[i] : 0);
  for (const NormalizedPath& f : force_includes) {
    out.push_back(f.path() + ".gch");
    gch_under_list(f, 0);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> place_parents(const SearchList& list,
                                       std::span<const NormalizedPath> includes,
                                       std::span<const std::uint32_t> dirs,
                                       std::span<const NormalizedPath> force_includes) {
  // A place "D/N.gch" (or a shadowing "D/N") lies in D joined with N's own directory part: the
  // pairs of list entry and that part stand for the directories, most of them alike.
  absl::flat_hash_set<std::pair<std::size_t, std::string_view>> seen;
  std::vector<std::string> out;
  auto add = [&](std::size_t j, std::string_view name) {
    const auto cut = name.rfind('/');
    const std::string_view part =
        cut == std::string_view::npos ? std::string_view() : name.substr(0, cut);
    if (!seen.emplace(j, part).second) return;
    out.push_back(part.empty() ? list.dirs[j].path()
                               : kestrum_core::path_util::join(list.dirs[j].path(), part));
  };
  auto under_list = [&](const NormalizedPath& header, std::size_t from) {
    for (std::size_t k = from; k < list.dirs.size(); ++k) {
      auto name = name_below(list.dirs[k], header);
      if (!name) continue;
      for (std::size_t j = 0; j <= k; ++j)
        if (!list.dirs[j].empty()) add(j, *name);
    }
  };
  // The shadowing candidates of an include lie under the directories before the one gcc looks
  // for its precompiled form in, so theirs are among these.
  for (std::size_t i = 0; i < includes.size(); ++i)
    under_list(includes[i], i < dirs.size() && dirs[i] != kNoDirectory ? dirs[i] : 0);
  absl::flat_hash_set<std::string> beside;
  for (const NormalizedPath& f : force_includes) {
    if (auto parent = kestrum_core::path_util::parent(f.path());
        parent && beside.emplace(*parent).second)
      out.emplace_back(*parent);
    under_list(f, 0);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<NormalizedPath> place_dirs(std::span<const std::string> places, PlaceDirFn place_dir) {
  std::vector<NormalizedPath> out;
  absl::flat_hash_set<std::string_view> asked;
  for (const std::string& p : places) {
    const auto parent = kestrum_core::path_util::parent(p);
    if (!parent || !asked.insert(*parent).second) continue;
    NormalizedPath dir(place_dir(p));
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  }
  return out;
}

std::optional<std::string> find_shadowing(const SearchList& list,
                                          std::span<const NormalizedPath> includes,
                                          std::span<const std::uint32_t> dirs, ExistsFn exists) {
  for (auto& candidate : candidates(list, includes, dirs))
    if (exists(candidate)) return std::move(candidate);
  return std::nullopt;
}

} // namespace kestrum_depgraph::shadow
