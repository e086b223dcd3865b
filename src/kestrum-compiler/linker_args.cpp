#include "kestrum-compiler/linker_args.hpp"

#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/link_common.hpp"
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler::parse_linker {
namespace {

// Options naming a file the linker reads, as a separate value or after "=".
constexpr std::array<std::string_view, 13> kFileOptions = {"-T",
                                                           "--script",
                                                           "--version-script",
                                                           "--dynamic-list",
                                                           "--default-script",
                                                           "-dT",
                                                           "--retain-symbols-file",
                                                           "--symbol-ordering-file",
                                                           "--export-dynamic-symbol-list",
                                                           "--mri-script",
                                                           "--call-graph-ordering-file",
                                                           "--lto-sample-profile",
                                                           "--lto-cs-profile-file"};

// Options (without their leading dashes and "=VALUE") that make the linker write files of its
// own beside the output, which a hit would not write: a reproduction archive, statistics, the
// symbol order, time traces, the objects and index files of link-time optimisation, remarks.
constexpr std::array<std::string_view, 11> kOwnFileWriters = {"reproduce",
                                                              "print-archive-stats",
                                                              "print-symbol-order",
                                                              "save-temps",
                                                              "time-trace",
                                                              "time-trace-file",
                                                              "lto-obj-path",
                                                              "thinlto-index-only",
                                                              "opt-remarks-filename",
                                                              "thinlto-emit-imports-files",
                                                              "thinlto-emit-index-files"};
// The same handed to the optimisation plugin, and the plugin's names for profiles it reads
// (read from a file the key would not hold), as "-plugin-opt=NAME[=VALUE]".
constexpr std::array<std::string_view, 9> kPluginFileOptions = {"obj-path",
                                                                "save-temps",
                                                                "thinlto-index-only",
                                                                "thinlto-emit-imports-files",
                                                                "opt-remarks-filename",
                                                                "dwo_dir",
                                                                "sample-profile",
                                                                "cs-profile-path",
                                                                "thinlto-emit-index-files"};

// The reason a line with `a` is not kept, when `a` writes or reads a file of the kinds above.
std::optional<std::string> own_file_option(std::string_view a) {
  if (!a.starts_with('-')) return std::nullopt;
  std::string_view name = a;
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  if (name.starts_with("plugin-opt=")) {
    std::string_view opt = name.substr(11);
    if (opt.starts_with('-')) opt.remove_prefix(1); // gcc's plugin takes "-save-temps"
    opt = opt.substr(0, opt.find('='));
    if (is_one_of(opt, kPluginFileOptions))
      return fmt::format("linker plugin option names a file of its own: {}", a);
    return std::nullopt;
  }
  if (is_one_of(name.substr(0, name.find('=')), kOwnFileWriters))
    return fmt::format("linker option writes a file a hit would not write: {}", a);
  return std::nullopt;
}
// Those that GNU ld also takes after one dash ("-version-script=FILE"); it reads the others so
// spelled as short options with a value ("-e xport-dynamic-symbol-list=FILE").
constexpr std::array<std::string_view, 5> kOneDashFileOptions = {
    "-version-script", "-dynamic-list", "-script", "-default-script", "-retain-symbols-file"};
// Options whose separate value is a name, a directory or a keyword rather than an input file.
constexpr std::array<std::string_view, 16> kNameOptions = {"-h",
                                                           "-soname",
                                                           "-install_name",
                                                           "-z",
                                                           "-rpath",
                                                           "-rpath-link",
                                                           "-e",
                                                           "--entry",
                                                           "-u",
                                                           "--undefined",
                                                           "--dynamic-linker",
                                                           "-y",
                                                           "--trace-symbol",
                                                           "--defsym",
                                                           "--wrap",
                                                           "-m"};
constexpr std::array<std::string_view, 4> kStaticFlags = {"-Bstatic", "-static", "-dn",
                                                          "-non_shared"};
constexpr std::array<std::string_view, 3> kDynamicFlags = {"-Bdynamic", "-dy", "-call_shared"};

// Options that change how the files after them on the line are read (whole archives, needed
// entries, groups, input formats), named without their leading dashes; ld takes one dash or two.
constexpr std::array<std::string_view, 17> kOrderSensitive = {"whole-archive",
                                                              "no-whole-archive",
                                                              "as-needed",
                                                              "no-as-needed",
                                                              "start-group",
                                                              "end-group",
                                                              "(",
                                                              ")",
                                                              "push-state",
                                                              "pop-state",
                                                              "start-lib",
                                                              "end-lib",
                                                              "copy-dt-needed-entries",
                                                              "no-copy-dt-needed-entries",
                                                              "add-needed",
                                                              "no-add-needed",
                                                              "format"};

bool is_order_sensitive(std::string_view a) {
  if (a == "-b") return true; // the input format, short form
  std::string_view name = a.substr(0, a.find('='));
  if (!name.starts_with('-')) return false;
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  return is_one_of(name, kOrderSensitive);
}

// Stands in the key for a file operand that follows an order-sensitive option. It holds a zero
// byte, which no argument can, so it never reads as one.
constexpr std::string_view kFilePlace{"\0file", 5};

// The script of "-Tscript"; "-Ttext=ADDR" and its kind place sections instead.
std::optional<std::string_view> joined_script(std::string_view a) {
  static constexpr std::array<std::string_view, 6> kSectionOptions = {
      "-Ttext", "-Tdata", "-Tbss", "-Ttext-segment", "-Trodata-segment", "-Tldata-segment"};
  if (a.size() <= 2 || !a.starts_with("-T")) return std::nullopt;
  if (is_one_of(a.substr(0, a.find('=')), kSectionOptions)) return std::nullopt;
  return a.substr(2);
}

std::optional<std::string_view> after_prefix(std::string_view a, std::string_view prefix) {
  if (!a.starts_with(prefix)) return std::nullopt;
  return a.substr(prefix.size());
}

// "-R PATH" and "--just-symbols PATH" (ld takes one dash or two): the symbols of a file, or a
// run-time search path.
bool is_symbols_option(std::string_view a) {
  return a == "-R" || a == "--just-symbols" || a == "-just-symbols";
}

// An option's name without its leading dashes (ld takes one or two) and without "=VALUE".
std::string_view undashed_name(std::string_view a) {
  if (!a.starts_with('-')) return {};
  a.remove_prefix(a.starts_with("--") ? 2 : 1);
  return a.substr(0, a.find('='));
}

// The options that make the linker write a file about the link: its map, the files it read, why
// it took archive members (LLD takes "--why-extract" only joined to its value).
enum class Listing { Map, Dependencies, WhyExtract };
std::optional<Listing> listing_option(std::string_view a) {
  const std::string_view name = undashed_name(a);
  if (name == "Map") return Listing::Map;
  if (name == "dependency-file") return Listing::Dependencies;
  if (name == "why-extract") return Listing::WhyExtract;
  return std::nullopt;
}

// Options that make the linker print the paths it reads on its standard output (a map, a cross
// reference, each file it opens, the files that name a symbol), by name and in short form.
constexpr std::array<std::string_view, 5> kPathPrinting = {"print-map", "cref", "trace", "verbose",
                                                           "trace-symbol"};
bool prints_paths(std::string_view a) {
  return a == "-M" || a == "-t" || (a.starts_with("-y") && !a.starts_with("--")) ||
         is_one_of(undashed_name(a), kPathPrinting);
}

} // namespace

bool LinkerArgReader::takes_separate_value(std::string_view a) {
  if (a.find('=') == std::string_view::npos) {
    const auto listing = listing_option(a);
    if (listing && *listing != Listing::WhyExtract) return true;
  }
  return a == "-L" || a == "--library-path" || a == "-l" || a == "--library" ||
         a == "--out-implib" || a == "-plugin" || a == "--plugin" || is_symbols_option(a) ||
         is_one_of(a, kFileOptions) || is_one_of(a, kNameOptions);
}

bool LinkerArgReader::take_listing(std::string_view a, const std::string* next) {
  const Listing kind = *listing_option(a);
  key(a);
  std::optional<std::string_view> value;
  bool consumed = false;
  if (const auto eq = a.find('='); eq != std::string_view::npos) {
    value = a.substr(eq + 1);
  } else if (kind != Listing::WhyExtract && next) {
    key(*next);
    value = *next;
    consumed = true;
  }
  // Without a value the linker refuses the line.
  if (!value) return consumed;
  inv_.lists_paths = true;
  if (value->empty()) {
    refuse(fmt::format("{} names no file", a));
  } else if (*value == "-" && kind == Listing::Dependencies && inv_.family != LinkerFamily::Lld) {
    // LLD prints such a list; GNU ld writes a file named "-", and a driver runs either.
    if (inv_.family == LinkerFamily::CompilerDriver)
      refuse("a dependency file named \"-\" is printed or written by the linker the driver picks");
    else
      inv_.listing_files.push_back({std::string(*value), ListingFile::Kind::Other});
  } else if (*value == "-") {
    // The map or the list goes to standard output, which is kept with the link.
  } else if (kind == Listing::Map && value->find('%') != std::string_view::npos &&
             inv_.family != LinkerFamily::Lld) {
    refuse(
        fmt::format("map file {} holds \"%\", which GNU ld replaces by the output's name", *value));
  } else {
    inv_.listing_files.push_back({std::string(*value), kind == Listing::Map
                                                           ? ListingFile::Kind::Map
                                                           : ListingFile::Kind::Other});
  }
  return consumed;
}

// Options with a separate value; returns true when the value was consumed.
bool LinkerArgReader::take_valued(std::string_view a, const std::string* next) {
  key(a);
  if (!next) return false;
  key(*next);
  if (a == "-L" || a == "--library-path") {
    dirs_.push_back(*next);
  } else if (a == "-l" || a == "--library") {
    library(*next);
  } else if (is_one_of(a, kFileOptions)) {
    input(*next);
  } else if (is_symbols_option(a)) {
    symbols(a, *next);
  } else if (a == "-plugin" || a == "--plugin") {
    inv_.plugins.push_back(*next);
  } else if (a == "-rpath") {
    inv_.rpath.push_back(*next);
  } else if (a == "-rpath-link") {
    inv_.rpath_link.push_back(*next);
  } else if (a == "-m") {
    inv_.linker_search_options.push_back(std::string(a));
    inv_.linker_search_options.push_back(*next);
  } else if (a == "--out-implib") {
    inv_.secondary_outputs.emplace_back(*next);
  }
  return true;
}

void LinkerArgReader::symbols(std::string_view option, std::string_view path) {
  // LLD reads "-R" as "-rpath" only, and the symbols of "--just-symbols" even from a directory
  // (which fails the link). GNU ld, and a driver's linker which is GNU ld unless told otherwise,
  // decide by what the path names once the file system is known.
  if (inv_.family == LinkerFamily::Lld) {
    if (option != "-R") input(path);
    return;
  }
  inv_.symbols_or_rpath.push_back(inv_.inputs.size());
  input(path);
}

bool LinkerArgReader::take(std::string_view a, const std::string* next) {
  if (is_response_file_arg(a)) {
    refuse(response_file_reason(a));
    return false;
  }
  if (a == "-o" || a.starts_with("--output=")) {
    if (output_option_ == OutputOption::Refused) {
      refuse(fmt::format("linker output option passed through the driver: {}", a));
      return a == "-o" && next;
    }
    if (a != "-o") {
      output_ = std::string(a.substr(9));
      return false;
    }
    if (next) output_ = *next;
    return next != nullptr;
  }
  if (auto implib = after_prefix(a, "--out-implib=")) {
    inv_.secondary_outputs.emplace_back(*implib);
    key(a);
    return false;
  }
  if (listing_option(a)) return take_listing(a, next);
  if (auto reason = own_file_option(a)) refuse(std::move(*reason));
  if (prints_paths(a)) inv_.lists_paths = true;
  if (is_order_sensitive(a)) order_sensitive_ = true;
  if (a == "--build-id=uuid") {
    inv_.non_deterministic = true;
    key(a);
    return false;
  }
  if (a == "-T" || a == "--script" || a == "-dT" || a == "--default-script")
    inv_.builtin_dirs = BuiltinDirs::Skipped; // the given script replaces the built-in one
  if (takes_separate_value(a)) return take_valued(a, next);

  if (auto script = joined_script(a)) {
    key(a);
    input(*script);
    inv_.builtin_dirs = BuiltinDirs::Skipped;
    return false;
  }

  // Joined forms and flags: all of them enter the key as written.
  if (a.starts_with("-")) key(a);
  if (a.starts_with("-R") && a.size() > 2) {
    symbols("-R", a.substr(2)); // "-R=x" names "=x"
    return false;
  }
  if (const auto eq = a.find('=');
      eq != std::string_view::npos && is_symbols_option(a.substr(0, eq))) {
    symbols(a.substr(0, eq), a.substr(eq + 1));
    return false;
  }
  if (const auto eq = a.find('='); eq != std::string_view::npos) {
    std::string_view name = a.substr(0, eq);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name == "rpath") inv_.rpath.emplace_back(a.substr(eq + 1));
    if (name == "rpath-link") inv_.rpath_link.emplace_back(a.substr(eq + 1));
  }
  if (const auto eq = a.find('=');
      eq != std::string_view::npos && is_one_of(a.substr(0, eq), kOneDashFileOptions)) {
    input(a.substr(eq + 1));
    if (a.starts_with("-script=") || a.starts_with("-default-script="))
      inv_.builtin_dirs = BuiltinDirs::Skipped;
    return false;
  }
  if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
    const std::string_view name = a.substr(0, eq);
    const std::string_view value = a.substr(eq + 1);
    if (is_one_of(name, kFileOptions))
      input(value);
    else if (name == "--library-path")
      dirs_.emplace_back(value);
    else if (name == "--library")
      library(value);
    else if (name == "--plugin")
      inv_.plugins.emplace_back(value);
    else if (name == "--sysroot")
      inv_.linker_search_options.emplace_back(a);
    if (name == "--script" || name == "--default-script") inv_.builtin_dirs = BuiltinDirs::Skipped;
    return false;
  }
  if (a.starts_with("-L")) {
    dirs_.emplace_back(a.substr(2));
  } else if (a.starts_with("-l")) {
    library(a.substr(2));
  } else if (a.starts_with("-m") && a.size() > 2) {
    inv_.linker_search_options.emplace_back(a);
  } else if (is_one_of(a, kStaticFlags)) {
    mode_ = LinkMode::Static;
  } else if (is_one_of(a, kDynamicFlags)) {
    mode_ = LinkMode::Dynamic;
  } else if (a == "--push-state") {
    saved_modes_.push_back(mode_);
  } else if (a == "--pop-state") {
    if (!saved_modes_.empty()) {
      mode_ = saved_modes_.back();
      saved_modes_.pop_back();
    }
  } else if (a == "-nostdlib") {
    inv_.builtin_dirs = BuiltinDirs::Skipped;
  } else if (!a.starts_with("-")) {
    // Recorded whether or not this reader keeps key arguments: a driver keeps its own, and the
    // file's place among them is what the option depends on.
    if (order_sensitive_) inv_.key_args.emplace_back(kFilePlace);
    input(a);
  }
  return false;
}

std::optional<HandedToLinker> handed_to_linker(std::span<const std::string> args, std::size_t i,
                                               GnuDriver driver) {
  const auto passes_on = [&](std::string_view arg) {
    const auto o = separate_value_option(arg, driver);
    return o && o->canonical == "-Xlinker";
  };
  HandedToLinker handed{{}, i};
  if (passes_on(args[i])) {
    for (std::size_t j = i; j + 1 < args.size() && passes_on(args[j]); j += 2) {
      handed.pieces.push_back(args[j + 1]);
      handed.last = j + 1;
    }
    return handed;
  }
  if (!args[i].starts_with("-Wl,")) return std::nullopt;
  split_commas(std::string_view(args[i]).substr(4), handed.pieces);
  while (!handed.pieces.empty() && handed.last + 1 < args.size() &&
         args[handed.last + 1].starts_with("-Wl,") &&
         LinkerArgReader::takes_separate_value(handed.pieces.back()))
    split_commas(std::string_view(args[++handed.last]).substr(4), handed.pieces);
  return handed;
}

std::vector<std::string> link_mode_flags_among(std::span<const std::string> pieces) {
  std::vector<std::string> flags;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string& piece = pieces[k];
    if (LinkerArgReader::takes_separate_value(piece))
      ++k; // its value is no flag
    else if (is_one_of(piece, kStaticFlags) || is_one_of(piece, kDynamicFlags) ||
             piece == "--push-state" || piece == "--pop-state")
      flags.push_back(piece);
  }
  return flags;
}

std::vector<std::string> library_dirs_among(std::span<const std::string> pieces) {
  LinkerInvocation scratch;
  std::vector<std::string> dirs;
  LinkerArgReader reader(scratch, dirs, KeyArgs::Omit, OutputOption::Refused, LinkMode::Dynamic);
  for (std::size_t k = 0; k < pieces.size(); ++k)
    if (reader.take(pieces[k], k + 1 < pieces.size() ? &pieces[k + 1] : nullptr)) ++k;
  return dirs;
}

} // namespace kestrum_compiler::parse_linker
