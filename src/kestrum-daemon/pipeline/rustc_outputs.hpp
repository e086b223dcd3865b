// What a rustc run writes beside its primary output and where: the crate's file names (its
// crate name, inferred from the crate root as rustc does when the line names none, and the extra
// file-name suffix), the directory the files go to, the dep-info file the line asks for (which
// the daemon reads), the sibling outputs stored with the
// artifact, and the dependencies and recorded environment variables the dep-info names.
// Thread-safety: pure functions and plain file reads; any thread (file reads: blocking pool).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::rustc_args::RustcArgs;

struct RustcLayout {
  std::string crate_name; // "--crate-name", else the crate root's stem with "-" read as "_"
  std::string extra;      // "-C extra-filename", else empty
  // Where rustc writes its files: "--out-dir", else the directory of "-o", else the working
  // directory. Siblings are collected from here and restored here.
  NormalizedPath out_dir;
};

RustcLayout rustc_layout(const RustcArgs& args, const NormalizedPath& cwd);

// The dep-info file the line asks for ("--emit=dep-info=<path>" or the crate's default name in
// the output directory); none when it asks for none. The daemon runs a line exactly as given (an
// added output would change the crate hash rustc writes), so a line without one cannot tell
// which files the crate read and runs uncached.
// Whether the line's "--emit" kinds include dep-info.
bool asks_for_dep_info(std::span<const std::string> client_args);

std::optional<NormalizedPath> client_dep_info(std::span<const std::string> client_args,
                                              const RustcArgs& args, const RustcLayout& layout,
                                              const NormalizedPath& cwd);

struct RustcOutputs {
  std::string primary; // empty: the primary output is missing or empty
  std::vector<std::pair<std::string, platform::SharedBytes>> outputs; // primary first, by name
};

// The primary output and, per emit kind in order, the library ("lib{N}{X}.rlib", else ".a"),
// the metadata ("lib{N}{X}.rmeta") and the dep-info at `dep_info` when it is in the output
// directory, found there, each name once.
RustcOutputs collect_rustc_outputs(const RustcArgs& args, const RustcLayout& layout,
                                   const NormalizedPath& primary,
                                   const std::optional<NormalizedPath>& dep_info);

struct RustcDeps {
  kestrum_depgraph::scanner::ScanResult scan; // sorted existing files but the crate root, externs
  kestrum_depgraph::graph::EnvDeps env_deps;  // the variables `env!`/`option_env!` read
  bool dep_info_read = false;                 // false: nothing tells which files the crate read
};

// Reads the dep-info at `dep_info` (missing: no files, no variables); relative texts are taken
// from `cwd`; the extern libraries that exist are appended.
RustcDeps scan_rustc_deps(const RustcArgs& args, const NormalizedPath& dep_info,
                          const NormalizedPath& source, const NormalizedPath& cwd);

// The dependency texts of a make-style dep-info text, each once ("\ " read as a space).
std::vector<std::string> dep_info_texts(std::string_view text);

} // namespace kestrum_daemon::pipeline
