// Compile contexts: the normalised description of everything that can change what one compile
// produces apart from the contents of the files it reads, and their BLAKE3 context keys, which
// name the compile's dependency-graph entry and feed its artifact key. `CompileContext` serves C,
// C++ and Objective-C compiles, `RustcCompileContext` the Rust compiler. Contexts are plain
// copyable values; every function here is pure and callable from any thread.
//
// The environment lists can hold registry tokens (CARGO_ variables): they go into the key and
// nowhere else, so nothing here renders them and callers must not log them.
//
// Key layouts. NUL is one zero byte; a path is fed as the bytes of its normal form, a written
// form as its bytes; a labelled list is its label, NUL, then each entry and a NUL, the label
// present when the list is empty; an optional section is fed only when its value is present.
// Every key's bytes are gathered in one buffer and hashed at once (`KeyBytes`).
//   CompileContext: "kestrum-context-key-v2" NUL; "cwd" NUL dir NUL; source NUL; the lists
//     "iquote", "user", "system", "after" (paths), "defines", "flags" (strings),
//     "force-include" (paths), "unknown" (strings); "written" NUL, source as written NUL and the
//     written lists "iquote", "user", "system", "after", "force-include"; "compiler" NUL
//     <32 hash bytes> NUL when the compiler hash is known; "assembler" NUL <32 bytes> NUL when
//     known; "driver" NUL name NUL; last "env" NUL and name "=" value NUL per variable.
//   RustcCompileContext: "kestrum-rustc-context-key-v5" NUL; "compiler" NUL <32 bytes> NUL when
//     known; "driver" NUL name NUL; "cwd" NUL dir NUL; crate root NUL; "crate-root-written" NUL
//     text NUL; "crate-name" NUL name NUL when present; "crate-types"; "edition" when present;
//     "emit", "cfg", "check-cfg", "codegen"; "target" and "cap-lints" when present; "externs"
//     with name "=" path per entry; "lints", "unknown", "remap"; "env" with name "=" value per
//     variable; "extra-filename" NUL value NUL when present; last "output" NUL name NUL when
//     present. Each list's label is followed by its entry count in decimal and a NUL: entries
//     are free text, and without the count "-C target -C x86_64-unknown-linux-gnu" would read
//     as "--target x86_64-unknown-linux-gnu".
// Keys are stored (dependency-graph snapshot, artifact keys): changing a layout changes every key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_depgraph::context {

// (name, value) pairs of a client's environment.
using EnvVar = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvVar>;

inline constexpr std::string_view kContextKeyTag = "kestrum-context-key-v2";
inline constexpr std::string_view kRustcContextKeyTag = "kestrum-rustc-context-key-v5";

struct CompileContext {
  kestrum_core::NormalizedPath source_file;
  std::vector<kestrum_core::NormalizedPath> iquote; // command-line order
  std::vector<kestrum_core::NormalizedPath> user;
  std::vector<kestrum_core::NormalizedPath> system;
  std::vector<kestrum_core::NormalizedPath> after;
  std::vector<std::string> defines;                         // sorted
  std::vector<std::string> flags;                           // command-line order
  std::vector<kestrum_core::NormalizedPath> force_includes; // command-line order
  std::vector<std::string> unknown_flags;                   // command-line order
  // The fields below enter the key only; none is written to the dependency-graph snapshot: a
  // restored context keeps the key it was registered with, and every request registers a
  // freshly built context.
  //
  // The path operands as written ("lnk/../inc" and "inc" are other directories to a compiler
  // that resolves the link; "./a.c" and "a.c" another `__FILE__`).
  args::WrittenPaths written;
  // The directories of the lists above that the driver added and the line does not name, sorted,
  // whether they exist or not (see `search_list::apply_to`). The key holds them as a set in
  // place of their places in the lists: where the driver searches one that does not exist yet it
  // does not say, and a unit's key must not change when such a directory appears. Their order
  // follows from the compiler, the line and the environment, which the key holds; which header
  // each include takes along the lists is the dependency check's to see.
  std::vector<kestrum_core::NormalizedPath> driver_dirs;
  // Those of `driver_dirs` the driver left out because they did not exist, where it does not say
  // it would search them: they stand in the lists both first and last, and a header probe looks
  // in them wherever it begins. For the probes of a fresh context only (a restored one has none:
  // its probes were resolved when it was kept).
  std::vector<kestrum_core::NormalizedPath> unplaced;
  // The request's working directory: relative operands of options nobody parses, relative CPATH
  // entries and the debug information's compilation directory depend on it.
  std::string working_dir;
  // Content hash of the compiler executable, filled by the context builder when it could hash
  // it: a gcc and a g++, or two versions of one compiler, never share a key.
  std::optional<kestrum_hash::ContentHash> compiler_hash;
  // The file name the request invokes: "clang" and "clang++" are one file that compiles a ".c"
  // file differently.
  std::string driver_name;
  // Content hash of the assembler the driver runs (`-print-prog-name=as` resolved with the
  // client's PATH and the line's -B directories): another "as" writes another object.
  std::optional<kestrum_hash::ContentHash> assembler_hash;
  // The other programs the driver runs and the specs files it reads, each found where it looks
  // for them, with their content hashes (in search order).
  std::vector<std::pair<std::string, kestrum_hash::ContentHash>> helpers;
  // The compile-relevant part of the client's environment (`select_compile_env`), sorted.
  EnvList env;

  // `working_dir` is the directory the arguments were parsed against.
  static CompileContext from_parsed_args(args::ParsedArgs parsed, std::string_view working_dir);
  kestrum_hash::ContentHash context_key() const;

  friend bool operator==(const CompileContext&, const CompileContext&) = default;
};

struct RustcExtern {
  std::string name;
  std::string path; // the normalised path's bytes, exactly

  friend bool operator==(const RustcExtern&, const RustcExtern&) = default;
  friend auto operator<=>(const RustcExtern&, const RustcExtern&) = default;
};

struct RustcCompileContext {
  kestrum_core::NormalizedPath crate_root;
  std::string crate_root_written;       // as the command line writes it
  std::vector<std::string> crate_types; // sorted, as are emit, cfg, check_cfg and externs
  std::vector<std::string> emit;
  std::vector<std::string> cfg;
  std::vector<std::string> check_cfg;
  std::vector<std::string> codegen; // command-line order, as are lints, unknown and remap
  std::vector<RustcExtern> externs;
  std::vector<std::string> lints;
  std::vector<std::string> unknown;
  std::vector<std::string> remap;
  EnvList env; // `select_rustc_env` of the client's environment
  std::optional<std::string> crate_name;
  std::optional<std::string> edition;
  std::optional<std::string> target;
  std::optional<std::string> cap_lints;
  std::optional<kestrum_hash::ContentHash> compiler_hash;
  // "-C extra-filename": part of every output file name.
  std::optional<std::string> extra_filename;
  // The file name of the "-o" operand: it names the members of an rlib.
  std::optional<std::string> output_name;
  // The request's working directory (debug information, relative paths in the crate).
  std::string working_dir;
  // The file name the request invokes (filled by the context builder, as `compiler_hash`).
  std::string driver_name;

  // `compiler_hash` is absent when the compiler executable could not be hashed; `working_dir`
  // is the directory the arguments were parsed against.
  static RustcCompileContext
  from_parsed_args(const rustc_args::RustcArgs& parsed, std::span<const EnvVar> client_env,
                   std::optional<kestrum_hash::ContentHash> compiler_hash,
                   std::string_view working_dir);
  kestrum_hash::ContentHash context_key() const;

  friend bool operator==(const RustcCompileContext&, const RustcCompileContext&) = default;
};

// The variables of `client_env` that change a C or C++ compile of a compiler of `family`
// (include search paths, the driver's program search, reproducible-build time stamps, the SDK,
// the locale, colours, links and extra lines of the diagnostics, the debug-compare mode, cl's CL,
// _CL_ and INCLUDE, LD_PRELOAD and LD_LIBRARY_PATH; then those only gcc reads, or only Clang),
// one per name with the value the compiler will see (the last one given), sorted by name.
// CCC_OVERRIDE_OPTIONS rewrites a clang command line.
EnvList select_compile_env(std::span<const EnvVar> client_env,
                           kestrum_compiler::CompilerFamily family);

// Every variable of `client_env`, one per name with its last value, sorted by name: what a
// compiler the daemon does not know (a wrapper script) may read.
EnvList whole_env(std::span<const EnvVar> client_env);

// The variables rustc or the crate's `env!` reads: CARGO_ variables (but CARGO_INCREMENTAL and
// CARGO_MAKEFLAGS), SOURCE_DATE_EPOCH, rustc's own (RUSTC_BOOTSTRAP, the version overrides, the
// log settings RUSTC_LOG*, the target path, stack and backtrace settings, those rustc.1 lists)
// and LD_PRELOAD and LD_LIBRARY_PATH; sorted by (name, value).
EnvList select_rustc_env(std::span<const EnvVar> client_env);

// Whether `select_compile_env` (for some family) / `select_rustc_env` keep a variable of that
// name.
bool is_compile_env_name(std::string_view name);
bool is_rustc_env_name(std::string_view name);

} // namespace kestrum_depgraph::context
