#include "kestrum-compiler/invocation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/cl_line.hpp"
#include "kestrum-compiler/driver_mode.hpp"
#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/rustc_scan.hpp"
#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"
#include "platform/panic.hpp"
#include "platform/utf8.hpp"

namespace kestrum_compiler {
namespace {

bool is_clang_driver(std::string_view compiler) {
  return tool_stem(compiler, LeadingDot::EmptyStem).find("clang") != std::string_view::npos;
}

// `stem` is `base` or `base` followed by "-" and anything ("rustc-nightly").
bool is_or_extends(std::string_view stem, std::string_view base) {
  return stem == base ||
         (stem.starts_with(base) && stem.size() > base.size() && stem[base.size()] == '-');
}

constexpr std::array<std::string_view, 12> kSourceExtensions = {
    "c", "C", "i", "m", "cc", "mm", "ii", "cpp", "cxx", "c++", "ixx", "cppm"};

// What "-S" and "-emit-llvm" make the compiler write in place of an object: assembly "a.s",
// LLVM bitcode "a.bc", or LLVM assembly "a.ll". Precompiled headers and modules keep their names.
struct Written {
  bool assembly = false;
  bool llvm_ir = false;

  std::string rename(std::string name, SourceKind kind, Precompile precompile) const {
    if (!assembly && !llvm_ir) return name;
    if (kind == SourceKind::Header || kind == SourceKind::HeaderUnit) return name;
    if (precompile == Precompile::Yes || !name.ends_with(".o")) return name;
    name.resize(name.size() - 2);
    return name + (llvm_ir ? (assembly ? ".ll" : ".bc") : ".s");
  }
};

struct FoundSource {
  std::string_view text;
  std::size_t position;
  SourceKind kind;
};

// How "-x LANG" makes the driver read the operands after it: by their extensions ("-x none"), as
// C-family sources of one kind, or in a language this cache does not compile (assembler, other
// front ends), whose operands are still compiled.
enum class Reading { ByExtension, Source, Foreign };
struct Language {
  Reading reading = Reading::ByExtension;
  SourceKind kind = SourceKind::None;
};

Language language_named(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kCFamily = {"c",
                                                                "c++",
                                                                "objective-c",
                                                                "objective-c++",
                                                                "cpp-output",
                                                                "c++-cpp-output",
                                                                "objective-c-cpp-output",
                                                                "objective-c++-cpp-output",
                                                                "objc-cpp-output",
                                                                "objc++-cpp-output"};
  if (name == "none") return {};
  if (name == "objective-c-header" || name == "objective-c++-header")
    return {Reading::Source, SourceKind::Header};
  if (const auto kind = source_kind_for_language(name)) return {Reading::Source, *kind};
  if (is_one_of(name, kCFamily)) return {Reading::Source, SourceKind::None};
  return {Reading::Foreign, SourceKind::None};
}

} // namespace

// Options after which the object depends on its own name, or the compile writes files named
// after it that no stored result holds: split DWARF (".dwo"), coverage notes (".gcno"), the
// profile counters' file name embedded by arc profiling and clang's recorded command line (which
// holds the -o).
bool names_files_after_output(std::string_view a) {
  if (a.size() < 2 || (a[1] != 'g' && a[1] != 'f' && a[1] != '-')) return false;
  return a.starts_with("-gsplit-dwarf") || a == "--coverage" || a == "-ftest-coverage" ||
         a == "-fprofile-arcs" || a == "-fprofile-generate" ||
         a.starts_with("-fprofile-generate=") || a == "-frecord-command-line" ||
         a == "-grecord-command-line";
}

namespace {

// Whether a piece of "-Wa,..." or "-Wp,..." (the text between commas after the first) is one
// `pred` holds for.
template <typename Pred> bool any_passed_piece(std::string_view a, Pred pred) {
  for (std::size_t at = 3; at != std::string_view::npos; at = a.find(',', at + 1))
    if (pred(a.substr(at + 1, a.find(',', at + 1) - at - 1))) return true;
  return false;
}

// An assembler option that writes a file: a listing (-a...=FILE), its dependency file (--MD FILE;
// gas takes -MD and abbreviations of --MD too), or one that reads more options from an @file.
bool assembler_option_writes_files(std::string_view piece) {
  return (piece.starts_with("-a") && piece.find('=') != std::string_view::npos) ||
         piece.starts_with("--M") || piece.starts_with("-M") || piece.starts_with("@");
}

} // namespace

// Options that make the compiler (or the assembler it runs) write files of its own beside the
// object: intermediate files, stack-usage and call-graph reports, dumps, optimisation records,
// listings, compilation-database entries (-MJ, and clang's fragments in a directory) and time
// traces. A hit would leave them unwritten.
bool writes_side_files(std::string_view a) {
  if (a.size() < 3 || a[0] != '-') return false;
  if (a == "-save-temps" || a.starts_with("-save-temps=") || a.starts_with("--save-temps") ||
      a == "-fstack-usage" || a.starts_with("-fcallgraph-info") || a.starts_with("-fdump-") ||
      a.starts_with("-MJ") || a.starts_with("-gen-cdb-fragment-path") ||
      a.starts_with("-ftime-trace") || a.starts_with("-fsave-optimization-record") ||
      a.starts_with("-foptimization-record-file") || a == "-aux-info" ||
      a.starts_with("-save-stats") || a.starts_with("-fproc-stat-report") ||
      a.starts_with("--serialize-diagnostics"))
    return true;
  // gcc's RTL dumps: "-d" and letters, "a" for all of them ("-dumpbase" and kin are no dumps).
  if (a[1] == 'd' && !a.starts_with("-dump") &&
      std::all_of(a.begin() + 2, a.end(), [](char c) { return c >= 'A' && c <= 'z'; }) &&
      a.find('a', 2) != std::string_view::npos)
    return true;
  if (a.starts_with("-fopt-info")) return a.find('=') != std::string_view::npos;
  return a.starts_with("-Wa,") && any_passed_piece(a, assembler_option_writes_files);
}

namespace {

// The drivers' long spellings of -M, -MM, -MD, -MMD and -MG, and what gcc takes for them: any
// abbreviation of one ("--write-dep"). The daemon reads dependency output from the short forms
// only; a line with these runs as written.
bool long_dependency_option(std::string_view a) {
  static constexpr std::array<std::string_view, 5> kLong = {
      "--dependencies", "--user-dependencies", "--write-dependencies", "--write-user-dependencies",
      "--print-missing-file-dependencies"};
  return a.size() > 2 && a.starts_with("--") &&
         std::any_of(kLong.begin(), kLong.end(),
                     [&](std::string_view name) { return name.starts_with(a); });
}

// Whether the daemon reads a long option of a gcc line as gcc does. gcc takes any abbreviation of
// its long options ("--save" for "--save-temps") and any other "--NAME" for "-fNAME"; only the
// options of the value table and a few flags that change nothing the daemon derives are read
// here, each spelled out.
bool gcc_long_option_read(std::string_view a) {
  static constexpr std::array<std::string_view, 8> kFlags = {
      "--all-warnings",    "--ansi", "--extra-warnings", "--no-warnings", "--pedantic",
      "--pedantic-errors", "--pipe", "--trigraphs"};
  return separate_value_option(a, GnuDriver::Gcc) || joined_value_option(a, GnuDriver::Gcc) ||
         a.starts_with("--std=") || is_one_of(a, kFlags);
}

// Options that shape a dependency file but write none by themselves: without -MD or -MMD gcc
// refuses the line and clang warns that they go unused, where the daemon's own dependency output
// would give them a file to shape.
bool shapes_dependency_file(std::string_view a) {
  return a == "-MP" || a.starts_with("-MF") || a.starts_with("-MT") || a.starts_with("-MQ");
}

// What clang's front end takes through "-Xclang" that the driver's options would have shown:
// files it writes beside the object (dependency files, header lists, statistics, records, split
// debug information, logs), plugins it loads, whose contents no key holds, and include paths and
// dependency settings the daemon's search model and depfile reader never see.
// Clang takes a module file from these folders by the name the source imports, which the line
// does not say: neither the file it read nor the one it would take from an earlier folder once
// one appears there is known.
bool prebuilt_module_path(std::string_view a) {
  return a.starts_with("-fprebuilt-module-path");
}

bool clang_frontend_option_refused(std::string_view v) {
  static constexpr std::array<std::string_view, 13> kOptions = {"-dependency-file",
                                                                "-dependency-dot",
                                                                "-header-include-file",
                                                                "-stats-file",
                                                                "-load",
                                                                "-add-plugin",
                                                                "-module-dependency-dir",
                                                                "-opt-record-file",
                                                                "-split-dwarf-file",
                                                                "-split-dwarf-output",
                                                                "-coverage-notes-file",
                                                                "-coverage-data-file",
                                                                "-diagnostic-log-file"};
  // The front end's include-path and force-include options ("-include-pch" among them); a value
  // such as "-inline-threshold=N" after "-mllvm" is none.
  static constexpr std::array<std::string_view, 13> kPaths = {
      "-I",          "-isystem",     "-iquote",      "-idirafter",    "-include",
      "-imacros",    "-iprefix",     "-iwithprefix", "-iwithsysroot", "-isysroot",
      "-iframework", "-ivfsoverlay", "-internal-"};
  return is_one_of(v, kOptions) || v.starts_with("-stats-file=") || v.starts_with("-plugin") ||
         has_prefix_in(v, kPaths) || v.ends_with("-isystem") || v.starts_with("-M") ||
         names_files_after_output(v) || writes_side_files(v) || prebuilt_module_path(v);
}

// An option gcc's driver hands to the compiler proper as it stands (-Wp, -Xpreprocessor) that
// writes files beside the object or names them after it, or an include option: the daemon's
// search model knows the driver's own include options only.
bool passed_option_refused(std::string_view v) {
  return names_files_after_output(v) || writes_side_files(v) || v.starts_with("-I") ||
         v.starts_with("-i");
}

// Include-path options whose directories the daemon does not search in its model of the
// compiler's search: a header appearing there would go unseen.
bool unsearched_include_option(std::string_view a, GnuDriver driver) {
  static constexpr std::array<std::string_view, 6> kOptions = {
      "-iprefix",      "-iwithprefix",     "-cxx-isystem",
      "-iwithsysroot", "--include-prefix", "--include-with-prefix"};
  if (has_prefix_in(a, kOptions)) return true;
  // gcc reads "-isystem-after" as "-isystem" with the directory "-after".
  return driver == GnuDriver::Clang && a == "-isystem-after";
}

// Why argument `i` of a gcc or clang compile line keeps it from being cached: a dependency option
// the daemon does not read as the compiler does, or one the compiler refuses, which the plain run
// must report.
std::optional<std::string> gnu_option_refused(std::span<const std::string> args, std::size_t i,
                                              GnuDriver driver) {
  const std::string_view a = args[i];
  if (long_dependency_option(a))
    return fmt::format("dependency output named by a long option: {}", a);
  if (driver == GnuDriver::Gcc && a.starts_with("--") && !gcc_long_option_read(a))
    return fmt::format("long option gcc may read as another: {}", a);
  const bool has_next = i + 1 < args.size();
  if (a == "-Xclang" && has_next && clang_frontend_option_refused(args[i + 1]))
    return fmt::format("front-end option not cacheable: -Xclang {}", args[i + 1]);
  // What the driver hands on to the assembler or the compiler proper.
  if ((a == "-Xassembler" || a == "--for-assembler") && has_next &&
      assembler_option_writes_files(args[i + 1]))
    return fmt::format("assembler option not cacheable: {} {}", a, args[i + 1]);
  if (a.starts_with("--for-assembler=") && assembler_option_writes_files(a.substr(a.find('=') + 1)))
    return fmt::format("assembler option not cacheable: {}", a);
  if (a == "-Xpreprocessor" && has_next && passed_option_refused(args[i + 1]))
    return fmt::format("option handed to the compiler not cacheable: {} {}", a, args[i + 1]);
  if (a.starts_with("-Wp,") && any_passed_piece(a, passed_option_refused))
    return fmt::format("option handed to the compiler not cacheable: {}", a);
  if (unsearched_include_option(a, driver))
    return fmt::format("include option the daemon does not search: {}", a);
  // The profile these read sits beside the object, unnamed; the wrapper runs each compiler pass.
  if (a == "-fbranch-probabilities" || a == "-fprofile-values" || a == "-wrapper")
    return fmt::format("compile reads a file the daemon does not follow: {}", a);
  // Clang's overlay maps names to files of its choosing: the overlay and every file it maps are
  // read, and the depfile names the mapped names.
  for (std::string_view overlay : {"-ivfsoverlay", "-vfsoverlay", "--vfsoverlay"})
    if (a.starts_with(overlay))
      return fmt::format("compile reads a file the daemon does not follow: {}", overlay);
  if (prebuilt_module_path(a))
    return fmt::format("compile reads a module file the daemon does not follow: {}", a);
  if (!a.starts_with("-M")) return std::nullopt;
  // Both compilers take -MG with -M or -MM only, which are never cached.
  if (a == "-MG") return std::string("-MG without -M or -MM");
  if (a != "-MD" && a != "-MMD" && !shapes_dependency_file(a))
    return fmt::format("unknown dependency option: {}", a);
  return std::nullopt;
}

ParsedInvocation gnu_scan(std::string_view compiler, std::span<const std::string> args,
                          SharedArgs shared, CompilerFamily family) {
  bool has_c = false;
  Precompile precompile = Precompile::No;
  Language language;
  std::optional<std::string_view> output;
  std::vector<FoundSource> sources;
  std::optional<std::string_view> foreign; // the first operand compiled that is no source here
  std::optional<std::string_view> msvc_refused;
  std::optional<std::string_view> cl_operand; // the first operand of a cl line that is no source
  bool cl_every_operand = false;
  std::vector<std::string> other_flags;
  other_flags.reserve(args.size());
  Written written;
  const GnuDriver driver = gnu_driver_for(family);
  const bool msvc = family == CompilerFamily::Msvc;
  const ClDriver cl = is_clang_driver(compiler) ? ClDriver::Clang : ClDriver::Cl;
  // What "/clang:" hands to clang is read as the GNU checks below read an argument.
  auto clang_payload_refused = [](std::string_view a) {
    if (!a.starts_with("/clang:") && !a.starts_with("-clang:")) return false;
    const std::string_view payload = a.substr(7);
    return payload == "-fsyntax-only" || names_files_after_output(payload) ||
           writes_side_files(payload);
  };

  bool writes_depfile = false;
  std::optional<std::string_view> shapes_depfile; // the first option that only shapes one
  std::size_t outputs_named = 0;                  // -o options of a gcc or clang line

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-") return not_cacheable("stdin source not cacheable");
    if (a == "-E" || a == "-M" || a == "-MM")
      return not_cacheable(fmt::format("preprocessing-only flag: {}", a));
    // The compiler then writes no file; what the output path held before is no result of it.
    if (a == "-fsyntax-only" || a == "-###")
      return not_cacheable(fmt::format("compile writes no output: {}", a));
    if (names_files_after_output(a))
      return not_cacheable(fmt::format("compile writes or embeds names after its output: {}", a));
    if (writes_side_files(a))
      return not_cacheable(fmt::format("compile writes files beside its output: {}", a));
    if (!msvc) {
      if (auto refused = gnu_option_refused(args, i, driver)) return not_cacheable(*refused);
      if (a == "-MD" || a == "-MMD")
        writes_depfile = true;
      else if (!shapes_depfile && shapes_dependency_file(a))
        shapes_depfile = a;
    }
    if (msvc) {
      if (!msvc_refused && (cl_option_not_cached(a, cl) || clang_payload_refused(a)))
        msvc_refused = a;
      // The rest of the line is the linker's, which a compile does not run.
      if (a == "/link" || a == "-link") break;
      if (const auto value = cl_output_option(args, i, cl)) {
        output = *value;
        continue;
      }
      if (a == "/c") {
        has_c = true;
        continue;
      }
      if (cl_compiles_every_operand(a)) cl_every_operand = true;
      if (cl_takes_separate_value(a) && i + 1 < args.size()) {
        other_flags.emplace_back(a);
        other_flags.emplace_back(args[++i]);
        continue;
      }
    }
    if (a == "-c") {
      has_c = true;
    } else if (a == "--precompile") {
      precompile = Precompile::Yes;
    } else if (a.size() > 2 && a.starts_with("-o")) {
      output = a.substr(2);
      ++outputs_named;
    } else if (const auto option = separate_value_option(a, driver)) {
      // Neither the option nor its value goes to `other_flags`; a final option without its
      // value is ignored.
      const std::size_t taken = std::min<std::size_t>(option->values, args.size() - i - 1);
      // The compiler refuses the line; a run with the daemon's own options after it would hand
      // one of them to this option instead.
      if (!msvc && taken < option->values)
        return not_cacheable(fmt::format("option without its value: {}", a));
      if (taken > 0 && option->canonical == "-o") {
        output = args[i + 1];
        ++outputs_named;
      }
      if (taken > 0 && option->canonical == "-x") language = language_named(args[i + 1]);
      i += taken;
    } else if (a.starts_with("-") || (msvc && is_cl_switch(a))) {
      if (const auto joined = a.starts_with("--") ? joined_value_option(a, driver) : std::nullopt) {
        if (joined->canonical == "-o") {
          output = joined->value;
          ++outputs_named;
          continue;
        }
        if (joined->canonical == "-x") language = language_named(joined->value);
      }
      // The joined language form applies to later operands as "-x LANG" does; these two choose
      // what is written in place of an object.
      if (a.starts_with("-x") && a.size() > 2) language = language_named(a.substr(2));
      if (a == "-S") written.assembly = true;
      if (a == "-emit-llvm") written.llvm_ir = true;
      other_flags.emplace_back(a);
    } else if (language.reading == Reading::Source) {
      sources.push_back({a, i, language.kind});
    } else {
      const auto ext = kestrum_core::path_util::extension(a);
      if (language.reading == Reading::ByExtension && ext && is_one_of(*ext, kSourceExtensions)) {
        const bool module = *ext == "ixx" || *ext == "cppm";
        sources.push_back({a, i, module ? SourceKind::ModuleInterface : SourceKind::None});
      } else if (!foreign && (language.reading == Reading::Foreign ||
                              (ext && is_driver_compiled_extension(*ext)))) {
        foreign = a;
      } else if (msvc && !cl_operand) {
        cl_operand = a;
      }
    }
  }

  const bool header_language =
      language.reading == Reading::Source &&
      (language.kind == SourceKind::Header || language.kind == SourceKind::HeaderUnit);
  if (!has_c && precompile == Precompile::No && !header_language)
    return not_cacheable("no -c flag (likely a link invocation)");
  if (sources.empty()) return not_cacheable("no source file found");
  // The same run also writes what it makes of that operand ("gcc -c a.c b.s" writes b.o).
  if (cl_every_operand && cl_operand) foreign = cl_operand;
  if (foreign)
    return not_cacheable(fmt::format("operand compiled beside the source: {}", *foreign));
  if (msvc_refused)
    return not_cacheable(fmt::format("MSVC option not cacheable: {}", *msvc_refused));
  // The last one names the object, but with -MD gcc refuses the line: it runs as written.
  if (!msvc && outputs_named > 1) return not_cacheable("more than one -o option");
  if (shapes_depfile && !writes_depfile)
    return not_cacheable(
        fmt::format("dependency-file option without -MD or -MMD: {}", *shapes_depfile));
  // The compiler writes to standard output: nothing on disk to store.
  if (output && *output == "-") return not_cacheable("output is not a regular file: -");

  auto unit_for = [&](const FoundSource& s, std::optional<std::string_view> out,
                      std::vector<std::string> flags) {
    CompileUnit unit;
    unit.compiler = kestrum_core::NormalizedPath(compiler);
    unit.source = kestrum_core::NormalizedPath(s.text);
    if (msvc)
      unit.output = kestrum_core::NormalizedPath(cl_object_name(out, s.text, cl));
    else
      unit.output =
          out ? kestrum_core::NormalizedPath(*out)
              : kestrum_core::NormalizedPath(written.rename(
                    default_output_name(s.text, family, s.kind, precompile), s.kind, precompile));
    unit.original_args = shared;
    unit.other_flags = std::move(flags);
    unit.family = family;
    unit.kind = s.kind;
    return unit;
  };
  if (sources.size() == 1) return Single{unit_for(sources.front(), output, std::move(other_flags))};
  // The compiler itself refuses one output for several sources; running it uncached lets it
  // report that, where splitting the line would write objects it never writes.
  // A cl line may name a directory that gets every object.
  const bool per_source = msvc && output && cl_output_is_directory(*output, cl);
  if (output && !per_source) return not_cacheable("-o with multiple source files");
  Multi multi;
  multi.original_args = shared;
  for (const auto& s : sources) {
    CompileUnit unit = unit_for(s, per_source ? output : std::nullopt, other_flags);
    // Sources of one name in different directories all write the same object, and the last
    // one compiled wins: no unit's output could be stored as its own.
    for (const CompileUnit& earlier : multi.units)
      if (earlier.output == unit.output)
        return not_cacheable(fmt::format("several sources write one output: {}",
                                         platform::utf8_lossy(unit.output.path())));
    multi.units.push_back(std::move(unit));
    multi.source_indices.push_back(s.position);
  }
  return multi;
}

} // namespace

CompilerFamily detect_family(std::string_view compiler) {
  const std::string_view stem = tool_stem(compiler, LeadingDot::EmptyStem);
  if (is_or_extends(stem, "rustfmt")) return CompilerFamily::Rustfmt;
  if (is_or_extends(stem, "rustc")) return CompilerFamily::Rustc;
  if (is_or_extends(stem, "clippy-driver")) return CompilerFamily::Rustc;
  if (stem.find("clang") != std::string_view::npos)
    return clang_mode_for_name(compiler) == ClangMode::Cl ? CompilerFamily::Msvc
                                                          : CompilerFamily::Clang;
  if (stem == "emcc" || stem == "em++") return CompilerFamily::Clang;
  if (iequals_ascii(stem, "cl")) return CompilerFamily::Msvc;
  return CompilerFamily::Gcc;
}

CompilerFamily line_family(std::string_view compiler, std::span<const std::string> args) {
  const CompilerFamily family = detect_family(compiler);
  if (!is_clang_driver(compiler)) return family;
  switch (clang_mode_for_line(compiler, args)) {
  case ClangMode::Gcc:
    return CompilerFamily::Clang;
  case ClangMode::Cl:
    return CompilerFamily::Msvc;
  case ClangMode::Cpp:
  case ClangMode::Other:
    break;
  }
  return family;
}

std::optional<SourceKind> source_kind_for_language(std::string_view language) {
  if (language == "c-header" || language == "c++-header") return SourceKind::Header;
  if (language == "c-header-unit" || language == "c++-header-unit") return SourceKind::HeaderUnit;
  if (language == "c++-module") return SourceKind::ModuleInterface;
  return std::nullopt;
}

std::string default_output_name(std::string_view source, CompilerFamily family, SourceKind kind,
                                Precompile precompile) {
  auto valid = [](std::optional<std::string_view> part) {
    return part && platform::is_valid_utf8(*part) ? part : std::nullopt;
  };
  const std::string_view stem = valid(kestrum_core::path_util::file_stem(source)).value_or("a");
  const std::string_view name = valid(kestrum_core::path_util::file_name(source)).value_or(source);
  switch (kind) {
  case SourceKind::Header:
    // GCC and Clang write a precompiled header beside the header itself, named after the whole
    // operand: `inc/x.h` gives `inc/x.h.gch` (both drivers on this platform use "gch").
    if (family == CompilerFamily::Gcc || family == CompilerFamily::Clang)
      return fmt::format("{}.gch", source);
    return fmt::format("{}.o", stem);
  case SourceKind::HeaderUnit:
    return fmt::format("{}.pcm", name);
  case SourceKind::None:
  case SourceKind::ModuleInterface:
    break;
  }
  if (precompile == Precompile::Yes) return fmt::format("{}.pcm", stem);
  // cl, and clang in its cl mode, name objects ".obj".
  return fmt::format("{}.{}", stem, family == CompilerFamily::Msvc ? "obj" : "o");
}

ParsedInvocation parse_invocation(std::string_view compiler, std::span<const std::string> args) {
  return parse_invocation(
      compiler, std::make_shared<const std::vector<std::string>>(args.begin(), args.end()));
}

namespace {

// Programs that run the command their arguments name (with another environment, priority, time
// limit or buffering): the compiler is then a word of the line, not the tool the daemon hashes,
// and whatever it reads is never keyed.
bool runs_another_program(std::string_view compiler) {
  static constexpr std::array<std::string_view, 27> kRunners = {
      "env",     "nice",     "timeout", "time",    "stdbuf",  "ionice", "chrt",
      "taskset", "nohup",    "setarch", "linux32", "linux64", "xargs",  "flock",
      "chroot",  "unshare",  "nsenter", "sudo",    "doas",    "setsid", "strace",
      "ltrace",  "valgrind", "busybox", "sh",      "bash",    "dash"};
  return is_one_of(tool_stem(compiler, LeadingDot::EmptyStem), kRunners);
}

} // namespace

ParsedInvocation parse_invocation(std::string_view compiler, SharedArgs args) {
  KESTRUM_INVARIANT(args != nullptr, "parse_invocation needs an argument list");
  if (runs_another_program(compiler))
    return not_cacheable(
        fmt::format("{} runs another program", tool_stem(compiler, LeadingDot::EmptyStem)));
  CompilerFamily family = detect_family(compiler);
  if (family == CompilerFamily::Rustfmt)
    return not_cacheable("rustfmt is handled via the format cache path, not compile cache");
  const std::span<const std::string> view(*args);
  if (family == CompilerFamily::Rustc)
    return parse_rustc_invocation(compiler, view, std::move(args));
  if (is_clang_driver(compiler)) {
    switch (clang_mode_for_line(compiler, view)) {
    case ClangMode::Gcc:
      family = CompilerFamily::Clang;
      break;
    case ClangMode::Cl:
      family = CompilerFamily::Msvc;
      break;
    case ClangMode::Cpp:
      return not_cacheable("preprocessing-only driver mode: cpp");
    case ClangMode::Other:
      return not_cacheable("driver mode not cacheable");
    }
  }
  return gnu_scan(compiler, view, std::move(args), family);
}

} // namespace kestrum_compiler
