/*
 * Works out which helper programs and specs files a compiler driver takes, and records the places
 * it looks at on the way, so that a program turning up earlier in the search can be noticed.
 * Candidate paths are first listed in search order without touching the disk, then look_along
 * stats them and adds to the caller's HelperFiles both what is present and what was seen at each
 * place. find_helpers chains these two steps for several names into one result. HelperPlacesSeen
 * is the state that lasts between calls: it compares a search's places with those of the previous
 * one under the same key.
 */
#include "kestrum-daemon/toolchain/helper_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/specs_search.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "kestrum-fscache/env.hpp"

namespace kestrum_daemon::toolchain {

// The order of the result is the order of the search, so callers may stop at the first hit.
// `names` are looked for in `dirs`, `path_names` along PATH.
std::vector<NormalizedPath> search_places(std::span<const std::string> dirs,
                                          std::span<const std::string_view> names,
                                          std::span<const kestrum_depgraph::context::EnvVar> env,
                                          std::string_view cwd,
                                          std::span<const std::string_view> path_names) {
  std::vector<NormalizedPath> out;
  const auto add = [&](const std::string& dir, std::string_view name) {
    NormalizedPath p = NormalizedPath(dir).join(name);
    // A repeated place keeps its first, and so strongest, position.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  // A directory is exhausted before the next one: dirs /a and /b with names real-ld and ld give
  // /a/real-ld, /a/ld, /b/real-ld, /b/ld.
  for (const std::string& d : dirs)
    for (std::string_view n : names) add(d, n);
  if (path_names.empty()) return out;
  std::optional<std::string_view> path_list;
  // With PATH given more than once, the last one counts.
  for (const auto& [n, v] : env)
    if (n == "PATH") path_list = v;
  if (!path_list) return out;
  // An empty entry stands for the working directory, and the end is tested after an entry is
  // added, so "/bin:" yields /bin and then `cwd`.
  for (std::string_view rest = *path_list;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string dir = entry.empty() ? std::string(cwd) : std::string(entry);
    // A relative entry is taken from the request's directory, not the daemon's: "bin" under /w
    // becomes /w/bin.
    if (!dir.starts_with('/')) dir = kestrum_core::path_util::join(cwd, dir);
    for (std::string_view n : path_names) add(dir, n);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// An empty result means that no compiler proper runs, as for plain assembly; an unknown language
// or extension names both cc1 and cc1plus, so that neither is missed. The last -x of the line
// decides, and "-x none" hands the choice back to the extension.
std::vector<std::string_view> compiler_proper(std::string_view source,
                                              std::span<const std::string> args) {
  std::optional<std::string_view> language;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-x" && i + 1 < args.size())
      language = args[i + 1];
    else if (a.starts_with("-x") && a.size() > 2)
      language = a.substr(2);
  }
  if (!language || *language == "none") {
    const auto ext = kestrum_core::path_util::extension(source);
    const std::string_view e = ext ? *ext : std::string_view();
    // Case matters: "S" is assembly to be preprocessed and needs cc1, while "s" further down needs
    // none; likewise "c" is C and "C" is C++.
    if (e == "c" || e == "i" || e == "h" || e == "S" || e == "sx") return {"cc1"};
    if (e == "cc" || e == "cp" || e == "cxx" || e == "cpp" || e == "CPP" || e == "c++" ||
        e == "C" || e == "ii" || e == "hh" || e == "hpp" || e == "hxx" || e == "H" || e == "tcc")
      return {"cc1plus"};
    if (e == "m" || e == "mi") return {"cc1obj"};
    if (e == "mm" || e == "M" || e == "mii") return {"cc1objplus"};
    if (e == "s") return {};
    return {"cc1", "cc1plus"};
  }
  const std::string_view l = *language;
  if (l == "c" || l == "c-header" || l == "cpp-output" || l == "assembler-with-cpp") return {"cc1"};
  // The prefix also takes in forms such as "c++-header" and "c++-cpp-output".
  if (l.starts_with("c++")) return {"cc1plus"};
  if (l == "objective-c" || l == "objective-c-header" || l == "objc-cpp-output") return {"cc1obj"};
  if (l.starts_with("objective-c++") || l == "objc++-cpp-output") return {"cc1objplus"};
  if (l == "assembler") return {};
  return {"cc1", "cc1plus"};
}

namespace {

using Stat = std::optional<kestrum_fscache::FileStat>;

// What a stat of each path showed, for one search: its places share their directories, so each
// path is stat'ed once, and what that stat saw is what is recorded.
class StatOnce {
public:
  // Absence is remembered as well, as an empty value. The reference stays valid while later calls
  // add paths, since an unordered_map does not move its elements.
  const Stat& operator()(const std::string& path) {
    auto [it, fresh] = seen_.try_emplace(path);
    if (fresh)
      if (auto st = kestrum_fscache::stat_path(path)) it->second = *st;
    return it->second;
  }

private:
  std::unordered_map<std::string, Stat> seen_;
};

// The topmost directory above the absent `p` that is missing, or `p` itself when its directory
// exists.
NormalizedPath topmost_absent(const NormalizedPath& p, StatOnce& stat) {
  NormalizedPath top = p;
  // For /a/b/c/cc1 where just /a exists, this climbs past /a/b/c and returns /a/b. Nothing can
  // appear below /a/b before it does, so one record covers the places under it.
  for (;;) {
    auto parent = kestrum_core::path_util::parent(top.path());
    if (!parent || parent->empty() || *parent == top.path()) return top;
    if (stat(std::string(*parent))) return top;
    top = NormalizedPath(*parent);
  }
}

} // namespace

// With `first_only` the search ends at the first executable regular file, and places after it go
// unrecorded because they cannot change the choice. Without it, each regular file found is taken,
// executable or not. `out` is added to, never cleared, so several searches can share it.
void look_along(std::span<const NormalizedPath> places, bool first_only, HelperFiles& out) {
  const auto record = [&](FileIdentity id) {
    if (std::find(out.places.begin(), out.places.end(), id) == out.places.end())
      out.places.push_back(std::move(id));
  };
  StatOnce stat;
  for (const NormalizedPath& place : places) {
    const Stat& st = stat(place.path());
    if (!st) {
      // The missing stamp records absence itself, so creating that path later counts as a change.
      record(FileIdentity{topmost_absent(place, stat), std::nullopt});
      continue;
    }
    // A directory, or a file the driver passes over, is recorded as it is: what it is decides.
    record(FileIdentity{place, st->stamp});
    if (!S_ISREG(st->mode) || (first_only && ::access(place.path().c_str(), X_OK) != 0)) continue;
    if (std::find(out.present.begin(), out.present.end(), place) == out.present.end())
      out.present.push_back(place);
    if (first_only) return;
  }
}

HelperFiles find_helpers(const DriverDirs& dirs, std::span<const std::string_view> names,
                         HelperSpecs specs, std::span<const kestrum_depgraph::context::EnvVar> env,
                         std::string_view cwd, std::string_view linker) {
  HelperFiles found;
  for (std::string_view name : names) {
    // Names are searched one at a time because a search stops at its first hit; together, finding
    // one helper would end the search for the rest.
    const std::string_view one[] = {name};
    look_along(search_places(dirs.programs, one, env, cwd, one), true, found);
    if (name != "collect2") continue;
    // collect2 takes a "real-ld" or "collect-ld" of a directory before the linker itself.
    const std::string_view ld[] = {"real-ld", "collect-ld", linker};
    // Along PATH the linker is looked for under its own name alone, not as real-ld or collect-ld.
    const std::string_view on_path[] = {linker};
    look_along(search_places(dirs.programs, ld, env, cwd, on_path), true, found);
  }
  // Specs files are looked for in the library directories, then the program directories, and not
  // on PATH; all that exist are taken, not just the first.
  if (specs == HelperSpecs::Read) {
    std::vector<std::string> specs_dirs = dirs.libraries;
    specs_dirs.insert(specs_dirs.end(), dirs.programs.begin(), dirs.programs.end());
    const std::string_view file[] = {"specs"};
    look_along(search_places(specs_dirs, file, env, cwd, {}), false, found);
  }
  return found;
}

std::vector<NormalizedPath>
clang_program_places(const DriverDirs& dirs, std::span<const std::string> b_dirs,
                     std::string_view triple, std::string_view name,
                     std::span<const kestrum_depgraph::context::EnvVar> env, std::string_view cwd) {
  const std::string_view plain[] = {name};
  std::vector<NormalizedPath> places = search_places(b_dirs, plain, env, cwd, {});
  const std::string prefixed = std::string(triple) + "-" + std::string(name);
  const std::string_view prefixed_name[] = {prefixed};
  // The prefixed name goes through the program directories and PATH before the plain name is tried
  // in any of them, so a prefixed program on PATH precedes a plain one in a program directory. The
  // -B directories come ahead of both, with the plain name.
  for (const auto* names : {&prefixed_name, &plain})
    for (NormalizedPath& p : search_places(dirs.programs, *names, env, cwd, *names))
      if (std::find(places.begin(), places.end(), p) == places.end())
        places.push_back(std::move(p));
  return places;
}

// False means that the key was known with other places. The new places are stored at once, so a
// change is reported one time and the next equal search returns true again. The lock spans
// comparison and replacement, so two threads do not both report the same change.
bool HelperPlacesSeen::same_as_before(const std::string& key,
                                      const std::vector<FileIdentity>& places) {
  std::lock_guard lock(mutex_);
  // Bounded, as builds run from many directories. A search forgotten counts as new and drops
  // nothing: the keys hold the helpers found, so only a probe answer (each of which checks the
  // places it rests on again) may then outlive one more change.
  constexpr std::size_t kCapacity = 4096;
  // A known key never empties a full map; just a new one does.
  if (seen_.size() >= kCapacity && !seen_.contains(key)) seen_.clear();
  auto [it, fresh] = seen_.try_emplace(key, places);
  if (fresh) return true;
  if (it->second == places) return true;
  it->second = places;
  return false;
}

} // namespace kestrum_daemon::toolchain
