// Crates rustc finds through its "-L" directories. A crate named without a path (an `extern
// crate` item, "--extern NAME" alone, or a crate rustc loads by itself such as std) is taken from
// whichever file of those directories holds it, and the dep-info rustc writes lists no crate
// file. The names are read from the crate's sources instead, and every file that may be taken
// for one of them ("lib<name>*.rlib", ".rmeta", ".so") is an input: a rebuilt, new or deleted
// candidate changes what rustc does. The other files of the directories are not inputs (a
// build's output directory grows while it runs).
// Thread-safety: pure functions and plain directory reads; any thread (directory reads: blocking
// pool).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-fscache/file_identity.hpp"

namespace kestrum_daemon::toolchain {

// The crates the text of one source names in `extern crate` items (`extern crate foo as bar;`
// names foo), comments and string literals skipped.
struct ExternCrates {
  std::vector<std::string> names; // sorted, each once
  // An `extern crate` whose name is a macro's metavariable (`extern crate $name;`): which crate
  // the expansion loads cannot be read from the text.
  bool macro_made = false;
};
void add_extern_crates(std::string_view text, ExternCrates& out);

// The names rustc looks up in the crate directories for this line: the crates it loads by itself
// (std and core and those it injects), the bare "--extern" names and `named` (from the sources),
// but for any that an "--extern NAME=PATH" supplies. Sorted, each once.
std::vector<std::string> searched_crates(const kestrum_depgraph::rustc_args::RustcArgs& args,
                                         std::span<const std::string> named);

// Every file of `dirs` that rustc may take for some crate ("lib*" ending in ".rlib", ".rmeta" or
// ".so"), sorted; an unreadable directory adds none.
std::vector<kestrum_core::NormalizedPath>
crate_files(std::span<const kestrum_core::NormalizedPath> dirs);

// The files of `files` whose name begins "lib<name>" for one of `names` and that lie in one of
// `dirs` (rustc compares the file name's start, then reads the crate's own name), sorted.
std::vector<kestrum_core::NormalizedPath>
crate_candidates(std::span<const kestrum_core::NormalizedPath> files,
                 std::span<const kestrum_core::NormalizedPath> dirs,
                 std::span<const std::string> names);

// A recorded name that is the file-name stem of a crate of crates (`dependency_stems`), not the
// name of a crate the sources name.
inline constexpr std::string_view kDependencyMark = "dep:";

// The directories the line's crate candidates lie in: those searched for the crates it names,
// then, when it loads crates of its own (a given one, or any from a crate directory), those
// searched for the crates of crates. Each once.
std::vector<kestrum_core::NormalizedPath>
crate_search_dirs(const kestrum_depgraph::rustc_args::RustcArgs& args);
// The second part of `crate_search_dirs` alone.
std::span<const kestrum_core::NormalizedPath>
dependency_search_dirs(const kestrum_depgraph::rustc_args::RustcArgs& args);

// The candidates among `files` for the recorded names (the crates the sources name, and stems
// marked with `kDependencyMark`): those of `searched_crates` in the crate directories and those
// of the stems in the dependency directories. Sorted, each once.
std::vector<kestrum_core::NormalizedPath>
line_crate_candidates(std::span<const kestrum_core::NormalizedPath> files,
                      const kestrum_depgraph::rustc_args::RustcArgs& args,
                      std::span<const std::string> recorded);

// The directory's stat identity, recorded so that a fast path notices an entry added or removed;
// unusable while a change made now could still leave its time stamps as they are.
kestrum_fscache::FileIdentity directory_identity(const kestrum_core::NormalizedPath& dir);

} // namespace kestrum_daemon::toolchain
