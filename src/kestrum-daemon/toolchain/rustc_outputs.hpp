// What a rustc run writes beside its primary output and where: the files of the line's emit kinds
// (the library, metadata, dep-info, assembly, LLVM IR and bitcode, MIR, objects), the directory
// they go to, the dep-info file the line asks for (which the daemon reads), the sibling outputs
// stored with the artifact, and the dependencies and recorded environment variables the dep-info
// names, with the other place each module file could have been found at.
// Thread-safety: pure functions and plain file reads; any thread (file reads: blocking pool).
#pragma once

#include <chrono>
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

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::rustc_args::RustcArgs;

struct RustcLayout {
  std::string crate_name; // "--crate-name", else the crate root's stem with "-" read as "_"
  std::string extra;      // "-C extra-filename", else empty
  // Where rustc writes its files: the directory of "-o", else "--out-dir", else the working
  // directory. Siblings are collected from here and restored here.
  NormalizedPath out_dir;
};

RustcLayout rustc_layout(const RustcArgs& args, const NormalizedPath& cwd);

// Whether the line's "--emit" kinds include dep-info.
bool asks_for_dep_info(std::span<const std::string> client_args);

// Every file the line's "--emit" kinds make rustc write (`rustc_emit::emitted_files`), resolved
// from `cwd`, in emit order.
struct RustcFile {
  std::string kind;
  NormalizedPath path;
};
std::vector<RustcFile> rustc_files(std::span<const std::string> client_args, const RustcArgs& args,
                                   const NormalizedPath& cwd);

// The dep-info file the line asks for; none when it asks for none. The daemon runs a line exactly
// as given (an added output would change the crate hash rustc writes), so a line without one
// cannot tell which files the crate read and runs uncached.
std::optional<NormalizedPath> client_dep_info(std::span<const RustcFile> files);

struct RustcOutputs {
  std::string primary; // empty: the primary output is missing or empty
  std::vector<std::pair<std::string, platform::SharedBytes>> outputs; // primary first, by name
  std::optional<std::string> unstorable; // why a file the run wrote cannot be kept
};

// The primary output, then every other file of `files` by its name in the output directory. A
// file written elsewhere cannot be put back by a hit, nor one whose name rustc chose otherwise
// (missing, or left from before `started`): the result is then not to be kept.
RustcOutputs collect_rustc_outputs(std::span<const RustcFile> files, const RustcLayout& layout,
                                   const NormalizedPath& primary,
                                   std::chrono::system_clock::time_point started);

struct RustcDeps {
  kestrum_depgraph::scanner::ScanResult scan; // sorted existing files but the crate root, externs
  kestrum_depgraph::graph::EnvDeps env_deps;  // the variables `env!`/`option_env!` read
  bool dep_info_read = false;                 // false: nothing tells which files the crate read
  // The other candidate of each module file the dep-info lists ("m/mod.rs" for "m.rs", "m.rs"
  // for "m/mod.rs"): a file there makes the module ambiguous and rustc fail.
  std::vector<NormalizedPath> module_places;
};

// Reads the dep-info at `dep_info` (missing: no files, no variables); relative texts are taken
// from `cwd`; the extern libraries that exist are appended.
RustcDeps scan_rustc_deps(const RustcArgs& args, const NormalizedPath& dep_info,
                          const NormalizedPath& source, const NormalizedPath& cwd);

// The dependency texts of a make-style dep-info text, each once ("\ " read as a space).
std::vector<std::string> dep_info_texts(std::string_view text);

} // namespace kestrum_daemon::toolchain
