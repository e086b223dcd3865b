// Header shadowing: a file that appears in an include directory searched before the one that
// supplied a header would be included instead of it. For each resolved include of a context the
// graph records which directory of the search list supplied it; the candidates are the same name
// under every directory searched earlier, system ones too (one that does not exist yet among
// them). The search list is the source's own directory (quoted includes), then the iquote, user,
// system and after lists; the first three kinds are user directories. Directories are matched
// lexically: a header reported under its canonical path is matched only by a directory written
// that way. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"

namespace kestrum_depgraph::shadow {

using kestrum_core::NormalizedPath;

inline constexpr std::uint32_t kNoDirectory = std::numeric_limits<std::uint32_t>::max();

// Whether a regular file exists at the path (the daemon stats it).
using ExistsFn = absl::FunctionRef<bool(const std::string&)>;

// The search list of a context, and how many of its first entries are user directories.
struct SearchList {
  std::vector<NormalizedPath> dirs;
  std::size_t user_count = 0;

  static SearchList of(const context::CompileContext& c);
};

// Per include, the index of the first directory of the list that holds it, or kNoDirectory.
std::vector<std::uint32_t> supplying_dirs(const SearchList& list,
                                          std::span<const NormalizedPath> includes);

// Every path where a new file would shadow one of the includes: for each directory at or after
// the recorded one that holds the include under some name (a system header: the recorded one
// alone), that name under each earlier directory. In include order, without repeats.
std::vector<std::string> candidates(const SearchList& list,
                                    std::span<const NormalizedPath> includes,
                                    std::span<const std::uint32_t> dirs);

// Every path where a new entry would change what the compiler reads for the includes: the
// candidates, and "X.gch" for every X gcc could look for on its way to an include (under each
// directory of the list up to the one that holds it, system ones too) or to a force include
// (beside it, then under the list's directories). Sorted, without repeats.
std::vector<std::string> places(const SearchList& list, std::span<const NormalizedPath> includes,
                                std::span<const std::uint32_t> dirs,
                                std::span<const NormalizedPath> force_includes);

// The parent directory of every place `places` gives, each once, in no particular order: what
// `place_dirs` asks about, without the places themselves being made (a compile of many headers
// has many times more places than directories they lie in).
std::vector<std::string> place_parents(const SearchList& list,
                                       std::span<const NormalizedPath> includes,
                                       std::span<const std::uint32_t> dirs,
                                       std::span<const NormalizedPath> force_includes);

// Where the place's parent, or the nearest ancestor of it that exists, lies.
using PlaceDirFn = absl::FunctionRef<std::string(const std::string&)>;

// The directories whose entries tell of a file appearing at any of `places`: `place_dir` of each,
// asked once per parent. In order of first appearance, without repeats.
std::vector<NormalizedPath> place_dirs(std::span<const std::string> places, PlaceDirFn place_dir);

// The first candidate that exists.
std::optional<std::string> find_shadowing(const SearchList& list,
                                          std::span<const NormalizedPath> includes,
                                          std::span<const std::uint32_t> dirs, ExistsFn exists);

} // namespace kestrum_depgraph::shadow
