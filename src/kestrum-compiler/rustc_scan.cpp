/*
 * Reads a rustc command line word by word and decides whether its result may be stored. One pass
 * gathers the crate types, names, emit kinds, output places and flags; only then are lines
 * refused, since a later word can change what an earlier one set. A line that passes has its
 * naming facts handed to `emitted_files`, and the library or metadata path that comes back becomes
 * the unit's output. The values gathered are mostly views into `args`, so `args` must outlive the
 * scan.
 */
#include "kestrum-compiler/rustc_scan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/rustc_emit.hpp"
#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"
#include "platform/utf8.hpp"

namespace kestrum_compiler {
namespace {

// Options whose value may stand as the next word. The scan steps over that word so it is not taken
// for something else: without "-L" here, `-L gen.rs` would make gen.rs the crate root. Options the
// scan reads itself, such as "--emit", match here only when they stand last and have no value.
constexpr std::array<std::string_view, 25> kValueOptions = {
    "--edition",   "--crate-type", "--crate-name",
    "--emit",      "--out-dir",    "--target",
    "--cap-lints", "--extern",     "--error-format",
    "--json",      "--color",      "--diagnostic-width",
    "--sysroot",   "--cfg",        "--check-cfg",
    "-o",          "-L",           "-C",
    "-A",          "-W",           "-D",
    "-F",          "--codegen",    "--remap-path-prefix",
    "--env-set"};

constexpr std::string_view kExtraFilename = "extra-filename=";

// What one "-C" value says of the files rustc writes: the extra file-name part, and whether it
// keeps its temporary files ("save-temps", "save-temps=yes").
void read_codegen(std::string_view value, std::optional<std::string_view>& extra_filename,
                  bool& save_temps) {
  // A later value replaces an earlier one, and the part is kept as written: "extra-filename=-ab12"
  // gives "-ab12".
  if (value.starts_with(kExtraFilename)) extra_filename = value.substr(kExtraFilename.size());
  if (value == "save-temps") save_temps = true;
  if (value.starts_with("save-temps=")) {
    const std::string_view v = value.substr(11);
    // Assigns rather than only setting, so the last word counts: "save-temps" followed by
    // "save-temps=no" ends as false.
    save_temps = v == "yes" || v == "y" || v == "on" || v == "true";
  }
}

// The unstable options ("-Z NAME[=VALUE]") whose effects a stored result holds: they change
// the library rustc writes or what it prints, and make it write or read no other file. Many of
// the rest write files of their own (self-profiles, MIR dumps, dependency graphs, coverage notes,
// time traces) or read some the key would not hold, and change from one nightly to the next.
constexpr std::array<std::string_view, 24> kModelledUnstable = {"unstable-options",
                                                                "threads",
                                                                "share-generics",
                                                                "macro-backtrace",
                                                                "polonius",
                                                                "mir-opt-level",
                                                                "inline-mir",
                                                                "trim-diagnostic-paths",
                                                                "ui-testing",
                                                                "terminal-urls",
                                                                "location-detail",
                                                                "relro-level",
                                                                "plt",
                                                                "tune-cpu",
                                                                "force-unstable-if-unmarked",
                                                                "allow-features",
                                                                "crate-attr",
                                                                "binary-dep-depinfo",
                                                                "human-readable-cgu-names",
                                                                "next-solver",
                                                                "function-sections",
                                                                "emit-stack-sizes",
                                                                "has-thread-local",
                                                                "sanitizer"};

// `value` of a "-Z" option, when the option is none the daemon models.
bool unmodelled_unstable(std::string_view value) {
  // Only the name before "=" is looked up: "threads=8" is found as "threads". Without "=", `find`
  // gives npos and the whole value is the name. An empty value matches no entry and so counts as
  // not modelled.
  return std::find(kModelledUnstable.begin(), kModelledUnstable.end(),
                   value.substr(0, value.find('='))) == kModelledUnstable.end();
}

// The crate root's stem as written (the dep-info and other emitted files are named after it).
std::string written_stem(std::string_view source) {
  const auto stem = kestrum_core::path_util::file_stem(source);
  return stem ? platform::utf8_lossy(*stem) : std::string("unknown");
}

// The crate name rustc infers from the source file: its stem with "-" read as "_".
std::string inferred_crate_name(std::string_view source) {
  // Unlike `written_stem`, a stem that is not valid UTF-8 gives "unknown" as a whole. For
  // src/my-lib.rs this gives "my_lib", where `written_stem` gives "my-lib".
  const auto stem = kestrum_core::path_util::file_stem(source);
  if (!stem || !platform::is_valid_utf8(*stem)) return "unknown";
  std::string name(*stem);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

} // namespace

// Returns either a `Single` with the filled unit or the reason the line cannot be stored. The
// order of the branches matters: exact names with a value come before joined forms, and the
// general "-" case comes after every option known by name.
ParsedInvocation parse_rustc_invocation(std::string_view compiler,
                                        std::span<const std::string> args, SharedArgs shared) {
  std::vector<std::string_view> crate_types;
  std::optional<std::string_view> crate_name;
  std::vector<rustc_emit::EmitRequest> emits;
  std::optional<std::string_view> output;
  std::optional<std::string_view> out_dir;
  std::optional<std::string_view> extra_filename;
  std::optional<std::string_view> source;
  std::vector<std::string> other_flags;
  bool save_temps = false;
  std::optional<std::string_view> print_to_file; // "--print KIND=PATH"
  std::optional<std::string_view> unstable;      // the first "-Z" option not modelled

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    // Looks at the option without consuming it, so "-Z" still passes through the branches below
    // and its value is seen as a word of its own. The first option not modelled is kept for the
    // message.
    if (!unstable && a.starts_with("-Z")) {
      const std::string_view value =
          a == "-Z" && has_next ? std::string_view(args[i + 1]) : a.substr(2);
      if (unmodelled_unstable(value)) unstable = value;
    }
    if (a == "--crate-type" && has_next) {
      split_commas(args[++i], crate_types);
    } else if (a == "--crate-name" && has_next) {
      crate_name = args[++i];
    } else if (a.starts_with("--crate-type=")) {
      split_commas(a.substr(13), crate_types);
    } else if (a.starts_with("--crate-name=")) {
      crate_name = a.substr(13);
    } else if (a == "--emit" && has_next) {
      rustc_emit::add_emit_value(args[++i], emits);
    } else if (a == "-o" && has_next) {
      output = args[++i];
    } else if (a.starts_with("-o") && a.size() > 2) {
      output = a.substr(2); // rustc takes a short option's value joined as well
    } else if (a.starts_with("--emit=")) {
      rustc_emit::add_emit_value(a.substr(7), emits);
    } else if (a == "--out-dir" && has_next) {
      out_dir = args[++i];
    } else if (a.starts_with("--out-dir=")) {
      out_dir = a.substr(10);
    } else if ((a == "-C" || a == "--codegen") && has_next) {
      read_codegen(args[++i], extra_filename, save_temps);
    } else if (a.starts_with("-C")) {
      // Takes the joined form, "-Csave-temps". A "-C" standing last also lands here, with an empty
      // value that sets nothing.
      read_codegen(a.substr(2), extra_filename, save_temps);
    } else if (a.starts_with("--codegen=")) {
      read_codegen(a.substr(10), extra_filename, save_temps);
    } else if ((a == "--print" && has_next) || a.starts_with("--print=")) {
      const std::string_view value = a == "--print" ? std::string_view(args[++i]) : a.substr(8);
      // Only a kind with a path writes a file: "native-static-libs=libs.txt" gives "libs.txt",
      // while plain "cfg" leaves this unset.
      if (const auto eq = value.find('='); eq != std::string_view::npos)
        print_to_file = value.substr(eq + 1);
    } else if (std::find(kValueOptions.begin(), kValueOptions.end(), a) != kValueOptions.end()) {
      ++i; // a value option standing last has nothing to skip
    } else if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
    } else if (a.starts_with("-")) {
      // A lone "-" for standard input lands here too and so never becomes the source.
      other_flags.emplace_back(a);
    } else if (a.size() >= 3 && a.ends_with(".rs")) {
      // With several .rs words the last one is kept.
      source = a;
    }
  }

  if (!source) return not_cacheable("no .rs source file found");
  // rustc builds a program when no type is given, so such a line is refused just below. One type
  // outside the accepted three refuses the whole line: "rlib,cdylib" fails on "cdylib".
  if (crate_types.empty()) crate_types.push_back("bin");
  for (std::string_view type : crate_types)
    if (type != "lib" && type != "rlib" && type != "staticlib")
      return not_cacheable(fmt::format("non-cacheable crate type: {}", type));

  auto emitted = [&](std::string_view kind) {
    return std::any_of(emits.begin(), emits.end(),
                       [&](const rustc_emit::EmitRequest& e) { return e.kind == kind; });
  };
  // No "--emit" at all means the library alone, so an empty list passes. "dep-info,asm" is
  // refused, "metadata,dep-info" is not.
  if (!emits.empty() && !emitted("link") && !emitted("metadata"))
    return not_cacheable("rustc writes no library (--emit without link or metadata)");
  if (save_temps) return not_cacheable("-C save-temps keeps files a hit would not write");
  if (unstable)
    return not_cacheable(fmt::format(
        "unstable option -Z {} may write or read files a hit would not follow", *unstable));
  if (print_to_file)
    return not_cacheable(
        fmt::format("--print writes {}, a file a hit would not write", *print_to_file));
  // Must be worked out before `emits` is moved into `naming`, because `emitted` reads that list by
  // reference.
  const bool metadata_only = emitted("metadata") && !emitted("link");

  rustc_emit::RustcNaming naming;
  // A given crate name serves for both names; they differ only when taken from the source file.
  naming.crate_name = crate_name ? std::string(*crate_name) : inferred_crate_name(*source);
  naming.file_stem = crate_name ? std::string(*crate_name) : written_stem(*source);
  naming.extra = std::string(extra_filename.value_or(""));
  if (output) naming.output = std::string(*output);
  if (out_dir) naming.out_dir = platform::utf8_lossy(kestrum_core::NormalizedPath(*out_dir).path());
  naming.crate_types.assign(crate_types.begin(), crate_types.end());
  naming.emits = std::move(emits);
  // The first library file rustc writes, or its metadata when it writes no library.
  std::string out_text;
  // With crate a, types "rlib,staticlib" and "--out-dir out", the files are out/liba.rlib and
  // out/liba.a, and the first becomes the output. With "dep-info,metadata", the dep-info file is
  // passed over and out/liba.rmeta is taken.
  for (const auto& f : rustc_emit::emitted_files(naming)) {
    if (f.kind == (metadata_only ? "metadata" : "link")) {
      out_text = f.path;
      break;
    }
  }

  CompileUnit unit;
  unit.compiler = kestrum_core::NormalizedPath(compiler);
  unit.source = kestrum_core::NormalizedPath(*source);
  unit.output = kestrum_core::NormalizedPath(std::move(out_text));
  // Keeps the whole line, including words the scan stepped over without recording; `other_flags`
  // holds only the dash words no other branch took.
  unit.original_args = std::move(shared);
  unit.other_flags = std::move(other_flags);
  unit.family = CompilerFamily::Rustc;
  return Single{std::move(unit)};
}

} // namespace kestrum_compiler
