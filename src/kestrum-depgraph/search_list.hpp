// The include search list as the compiler driver itself reports it: `-v` prints the directories
// quoted and angled includes are looked for in, after the driver has added what comes from
// outside the line (CPATH and the *_INCLUDE_PATH variables, CCC_OVERRIDE_OPTIONS, configuration
// files, the built-in directories). The daemon asks with the line's search options and one extra
// `-isystem` marker directory put first: every angled directory printed before the marker is
// searched as a `-I` directory is, every one after it as a system directory. Pure functions,
// callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"

namespace kestrum_depgraph::search_list {

using kestrum_core::NormalizedPath;

struct DriverSearchList {
  std::vector<NormalizedPath> quote;  // searched for quoted includes only (after the includer's)
  std::vector<NormalizedPath> user;   // angled, before the marker
  std::vector<NormalizedPath> system; // angled, after the marker
  // The directories the driver would search but left out because they do not exist, in the
  // order it named them (which list each belongs to it does not say), then the multiarch folder
  // clang adds below each "usr/include" of its list only when it exists (it names none it
  // leaves out).
  std::vector<NormalizedPath> absent;
  bool printed = false; // the driver printed an angled list at all

  friend bool operator==(const DriverSearchList&, const DriverSearchList&) = default;
};

// The lists of a `-v` run's standard error. Relative directories are joined to `cwd`; the marker
// itself is left out. Without the marker in the angled list every directory counts as system.
DriverSearchList parse_search_output(std::string_view text, std::string_view marker,
                                     const NormalizedPath& cwd);

// The options of a compile line (response files expanded, no program name) that change where
// the driver searches for headers, in line order with their values: the include directory
// options, the system root and the standard-library choices, the target and multilib options,
// the configuration files, `-B` and `-x`.
std::vector<std::string> search_options(std::span<const std::string> args);

// `line` (a list as the line gives it) with the directories of `driver` that the line does not
// name put where the driver searches them: the line's order is kept, including directories the
// driver left out (it drops the ones that do not exist), each directory once.
std::vector<NormalizedPath> merge_in_order(std::span<const NormalizedPath> line,
                                           std::span<const NormalizedPath> driver);

// The context's directory lists completed with what the driver searches besides: quoted-only
// directories into `iquote`, the angled ones before the marker into `user` (CPATH and `-I` from
// outside the line are shadowing places as the line's own are), the rest into `system` (the
// line's `-idirafter` directories stay in `after`). The driver's own directories that do not
// exist yet (it does not say which list each would join, nor where) are `unplaced`: they go
// first into `iquote` and last into `after`, so that a header appearing in one counts as found
// before every header of its name, and one found there once it exists as found after all the
// others (one more miss than needed at worst, never a header passed over). The directories the
// driver added that the line does not name go into `driver_dirs` too, so that the key holds them
// as a set. A list the driver did not print changes nothing.
void apply_to(context::CompileContext& context, const DriverSearchList& driver);

} // namespace kestrum_depgraph::search_list
