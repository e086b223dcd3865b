// The native static libraries a rustc library crate bundles. An rlib or staticlib holds the
// members of each static library the crate links with "+bundle" (the default): those named by
// "-l static=NAME" (a build script's `cargo:rustc-link-lib=static=NAME` arrives so) and by
// `#[link(name = "...", kind = "static")]` in the crate's sources. rustc takes the first
// "lib<NAME>.a" (or the verbatim name) along its native search directories ("-L native=",
// "-L all=", "-L" without a kind, then the toolchain's own library directory), and the dep-info
// names none of them. Each file taken is an input, with the member files of a thin one; the places
// looked at before it are watched absent places. What the text cannot tell (an attribute a macro
// makes) is checked against the members of the rlib rustc wrote.
// Thread-safety: pure functions and plain file reads; any thread (file reads: blocking pool).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/rustc_args.hpp"

namespace kestrum_daemon::toolchain {

// One library rustc may bundle, by the file name it looks for.
struct NativeLibrary {
  std::string file_name; // "lib<NAME>.a", or the name itself with "+verbatim"
  // Named by the line: rustc bundles it or fails. Named by an attribute: rustc bundles it unless
  // a `cfg` or the line takes the attribute away.
  enum class Certainty { Bundled, Perhaps } certainty = Certainty::Bundled;

  friend bool operator==(const NativeLibrary&, const NativeLibrary&) = default;
};

// The `#[link(...)]` attributes of one source's text that ask for a static library bundled.
struct LinkAttributes {
  std::vector<NativeLibrary> libraries;
  // A `#[link]` whose arguments a macro's metavariable makes: which library cannot be read.
  bool macro_made = false;
};
void add_link_attributes(std::string_view text, LinkAttributes& out);

// The libraries the line's "-l" options bundle, then those of `attributes`, each file name once
// (the line's certainty wins), for a line that writes its library (not metadata alone).
std::vector<NativeLibrary> bundled_libraries(const kestrum_depgraph::rustc_args::RustcArgs& args,
                                             const LinkAttributes& attributes);

struct NativeInputs {
  std::vector<kestrum_core::NormalizedPath> files;  // each library file taken, and its members'
  std::vector<kestrum_core::NormalizedPath> places; // where rustc looked and found none
  // Member names each library taken puts into the crate's rlib: its members' and, for a whole
  // one, its own file name.
  std::vector<std::string> member_names;
  std::optional<std::string> unstorable; // why what the crate bundled cannot be told
};

// Finds every library of `libraries` along `dirs` as rustc does.
NativeInputs find_native_libraries(std::span<const NativeLibrary> libraries,
                                   std::span<const kestrum_core::NormalizedPath> dirs);

// Why rustc may find libraries along the native search directory `written` (as the line gives
// it, relative ones from `cwd`) that no watched place tells of: a ".." after another component,
// which the system reads through that one (missing now, or made or moved later), or a symbolic
// link on the way whose target is missing, made later where no watch looks.
std::optional<std::string> unfollowed_native_dir(std::string_view written, std::string_view cwd);

// The members of the rlib `rlib` (its bytes) that neither rustc makes (the metadata, the
// code-generation units' objects) nor come from a library in `member_names`; none when it cannot
// be read as an archive. Sorted.
std::optional<std::vector<std::string>>
unexplained_members(std::string_view rlib, std::span<const std::string> member_names);

// The directory of the toolchain's own libraries for the line's target:
// SYSROOT/lib/rustlib/TARGET/lib, the line's "--sysroot" before the toolchain's and its
// "--target" (a triple; a target file names its own directory) before the host.
std::optional<kestrum_core::NormalizedPath>
target_library_dir(const kestrum_depgraph::rustc_args::RustcArgs& args,
                   const std::optional<std::string>& toolchain_sysroot,
                   const std::optional<std::string>& host);

} // namespace kestrum_daemon::toolchain
