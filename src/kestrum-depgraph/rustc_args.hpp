// Rust compiler command lines (rustc, clippy-driver) parsed into `RustcArgs`: the crate root, the
// options that shape the crate and its code, and the settings that name its output files.
// Parsing never fails and reads no file. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-core/path.hpp"

namespace kestrum_depgraph::rustc_args {

struct ExternEntry {
  std::string name;
  kestrum_core::NormalizedPath path;

  friend bool operator==(const ExternEntry&, const ExternEntry&) = default;
};

struct RustcArgs {
  // The last positional argument ending in ".rs"; the empty path when there is none.
  kestrum_core::NormalizedPath crate_root;
  std::vector<std::string> crate_types;
  std::vector<std::string> emit;
  std::vector<std::string> cfg;       // sorted
  std::vector<std::string> check_cfg; // sorted
  // The next four keep command-line order: a later -C opt-level, -A/-D lint level, -Z option or
  // remapping overrides an earlier one.
  std::vector<std::string> codegen; // "-C" options that take part in the key
  std::vector<ExternEntry> externs; // "--extern" entries that name a path
  // "--extern NAME" without a path, by name: rustc looks for the crate in `crate_dirs`.
  std::vector<std::string> bare_externs;
  // The "-L" directories rustc searches for the crates a crate names (kinds crate and all, and
  // those without a kind; a "dependency=" directory supplies only the crates other crates were
  // built against, by name and hash), resolved, in command-line order.
  std::vector<kestrum_core::NormalizedPath> crate_dirs;
  // Those it searches for the crates the crates it loads were built against, by name and hash
  // (kinds dependency and all, and those without a kind), resolved, in command-line order.
  std::vector<kestrum_core::NormalizedPath> dependency_dirs;
  // Those it searches for the native static libraries a library crate bundles (kinds native and
  // all, and those without a kind), resolved, in command-line order.
  std::vector<kestrum_core::NormalizedPath> native_dirs;
  // The same as written, before the working directory and ".." are taken in: the system reads a
  // ".." through the directory before it, which may be missing or a link elsewhere.
  std::vector<std::string> native_dirs_written;
  // The "-l" values as written ("static:+bundle=z", "dylib=m"), in command-line order.
  std::vector<std::string> native_libs;
  std::vector<std::string> lints;   // "-A x" and the like
  std::vector<std::string> unknown; // every other option and other positional
  std::vector<std::string> remap;
  std::optional<std::string> crate_name;
  std::optional<std::string> edition;
  std::optional<std::string> target;
  std::optional<std::string> cap_lints;
  std::optional<kestrum_core::NormalizedPath> out_dir;
  std::optional<kestrum_core::NormalizedPath> sysroot; // "--sysroot", resolved
  std::optional<std::string> extra_filename;
  // The last "-o" operand as written ("-o x" or "-ox"): its file name names the members of an
  // rlib.
  std::optional<std::string> output;
  // The crate root exactly as written: it is the file name of panics, `file!()` and debug
  // information.
  std::string crate_root_written;

  friend bool operator==(const RustcArgs&, const RustcArgs&) = default;
};

// `args` are the command line's arguments without the compiler.
RustcArgs parse_rustc_args(std::span<const std::string> args, std::string_view working_dir);

// The value of the long option `name` at `args[index]`, written "name value" or "name=value";
// advances `index` past what it consumed (two arguments or one), and not at all without a value.
std::optional<std::string> take_option_value(std::span<const std::string> args,
                                             std::string_view name, std::size_t& index);

// The crate name of an "--extern" value's name part, without its modifiers ("priv:x" gives "x").
std::string_view extern_crate_name(std::string_view name_part);

// Files one "-C" option ("key" or "key=value") into `out`.
void push_codegen_option(std::string_view text, RustcArgs& out);

} // namespace kestrum_depgraph::rustc_args
