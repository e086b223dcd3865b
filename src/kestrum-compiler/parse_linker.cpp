#include "kestrum-compiler/parse_linker.hpp"

#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/link_common.hpp"
#include "kestrum-compiler/linker_args.hpp"
#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"

namespace kestrum_compiler::parse_linker {
namespace {

LinkResult finish_gnu(LinkerInvocation inv, const LinkerArgReader& reader) {
  if (reader.refusal()) return not_cacheable(*reader.refusal());
  if (!reader.output()) return not_cacheable("no output file specified (-o)");
  inv.output = kestrum_core::NormalizedPath(*reader.output());
  if (inv.inputs.empty() && inv.libraries.empty()) return not_cacheable("no input files specified");
  return inv;
}

LinkResult gnu_scan(std::span<const std::string> args, LinkerFamily family) {
  LinkerInvocation inv;
  inv.family = family;
  LinkerArgReader reader(inv, inv.library_dirs, KeyArgs::Record, OutputOption::Accepted,
                         LinkMode::Dynamic);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (reader.take(args[i], i + 1 < args.size() ? &args[i + 1] : nullptr)) ++i;
  return finish_gnu(std::move(inv), reader);
}

LinkResult msvc_scan(std::span<const std::string> args) {
  LinkerInvocation inv;
  inv.family = LinkerFamily::MsvcLink;
  inv.non_deterministic = true;
  std::optional<std::string_view> output;
  std::optional<std::string_view> first_operand; // names the output when "/OUT:" does not
  bool dll = false;
  for (const std::string& a : args) {
    const std::string name = msvc_option_name(a);
    if (name == "/DLL") {
      inv.key_args.push_back(a);
      dll = true;
    } else if (name.starts_with("/OUT:")) {
      output = std::string_view(a).substr(5);
    } else if (name == "/DETERMINISTIC") {
      inv.key_args.push_back(a);
      inv.non_deterministic = false;
    } else if (name.starts_with("/IMPLIB:")) {
      const std::string_view lib = std::string_view(a).substr(8);
      inv.secondary_outputs.emplace_back(lib);
      inv.secondary_outputs.emplace_back(kestrum_core::path_util::with_extension(lib, "exp"));
      inv.key_args.push_back(a);
    } else if (is_msvc_option(a)) {
      inv.key_args.push_back(a);
      if (auto file = msvc_file_operand(name, a)) inv.inputs.emplace_back(*file);
    } else {
      inv.inputs.emplace_back(a);
      if (!first_operand) first_operand = a;
    }
  }
  if (!first_operand) return not_cacheable("no input files specified");
  inv.output = output ? kestrum_core::NormalizedPath(*output)
                      : kestrum_core::NormalizedPath(kestrum_core::path_util::with_extension(
                            kestrum_core::normalize(*first_operand), dll ? "dll" : "exe"));
  return inv;
}

// Options with a separate value that change which directories the driver or its linker search
// (by the short name the value-option table gives).
constexpr std::array<std::string_view, 3> kDriverSearchValues = {"-target", "-B", "--sysroot"};
// Joined or flag options that do the same.
constexpr std::array<std::string_view, 10> kDriverSearchPrefixes = {
    "--target=",        "--sysroot=",         "-B",        "-fuse-ld=",      "--ld-path=",
    "--gcc-toolchain=", "--gcc-install-dir=", "-nostdlib", "-nodefaultlibs", "-nostartfiles"};
constexpr std::array<std::string_view, 4> kDriverSearchFlags = {"-m32", "-m64", "-mx32", "-m16"};

} // namespace

std::optional<LinkerFamily> detect_linker_family(std::string_view linker) {
  const std::string_view name = tool_file_name(linker);
  const std::string_view stem = tool_stem(linker, LeadingDot::WholeName);
  if (iequals_ascii(stem, "link")) return LinkerFamily::MsvcLink;
  if (name == "ld.lld" || name.starts_with("ld.lld-")) return LinkerFamily::Lld;
  if (stem == "lld" || stem.starts_with("lld-") || stem == "wasm-ld") return LinkerFamily::Lld;
  if (name == "ld.bfd" || name == "ld.gold") return LinkerFamily::GnuLd;
  if (stem == "ld" || stem.ends_with("-ld")) return LinkerFamily::GnuLd;
  return std::nullopt;
}

namespace {

// A driver installed under its version ("gcc-12", "x86_64-linux-gnu-g++-12.2") is that driver:
// the name without a last "-" followed by digits and dots, else the name without its extension.
std::string_view unversioned_stem(std::string_view linker) {
  const std::string_view name = tool_file_name(linker);
  const auto dash = name.rfind('-');
  if (dash != std::string_view::npos && dash + 1 < name.size() &&
      name.find_first_not_of("0123456789.", dash + 1) == std::string_view::npos &&
      name[dash + 1] != '.')
    return name.substr(0, dash);
  return tool_stem(linker, LeadingDot::WholeName);
}

} // namespace

bool is_compiler_driver(std::string_view linker) {
  const std::string_view stem = unversioned_stem(linker);
  return stem == "cc" || stem == "c++" || stem == "gcc" || stem == "g++" || stem == "emcc" ||
         stem == "em++" || stem.ends_with("-gcc") || stem.ends_with("-g++") ||
         stem.find("clang") != std::string_view::npos;
}

LinkResult parse_driver_link_invocation(std::string_view linker,
                                        std::span<const std::string> args) {
  if (args.empty()) return not_cacheable("no arguments");
  const GnuDriver driver = gnu_driver_for(detect_family(linker));
  LinkerInvocation inv;
  inv.family = LinkerFamily::CompilerDriver;
  // The driver passes "-static" ahead of everything else it gives the linker.
  LinkMode mode = LinkMode::Dynamic;
  for (const std::string& a : args)
    if (a == "-static" || a == "-static-pie") mode = LinkMode::Static;
  LinkerArgReader reader(inv, inv.linker_library_dirs, KeyArgs::Omit, OutputOption::Refused, mode);
  bool has_c = false;
  bool compiles_sources = false;
  bool language_set = false; // after "-x LANG" every operand is compiled as LANG
  std::optional<std::string> output;
  // Options with which the link-time compile of -flto writes files a hit would not write: those
  // writing side files are refused on any link, as objects compiled with -flto make the link
  // compile them without the option; those naming files after the output on an -flto line.
  std::optional<std::string_view> side_files;
  std::optional<std::string_view> named_after_output;
  bool lto = false;

  auto to_linker = [&](std::span<const std::string> pieces) {
    for (std::size_t k = 0; k < pieces.size(); ++k)
      if (reader.take(pieces[k], k + 1 < pieces.size() ? &pieces[k + 1] : nullptr)) ++k;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    auto key_with_value = [&] {
      inv.key_args.push_back(a);
      if (next) inv.key_args.push_back(*next), ++i;
    };
    if (is_response_file_arg(a)) return not_cacheable(response_file_reason(a));
    if (a == "-flto" || a.starts_with("-flto=")) lto = true;
    if (a == "-fno-lto") lto = false;
    if (!side_files && writes_side_files(a)) side_files = a;
    if (!named_after_output && names_files_after_output(a)) named_after_output = a;
    // A value-taking option under another spelling ("--output") reads as its short option.
    const auto option = separate_value_option(a, driver);
    const std::string_view name = option ? option->canonical : std::string_view(a);
    if (a == "-c") {
      has_c = true;
    } else if (name == "-o") {
      if (next) output = *next, ++i;
    } else if (name == "-L") {
      if (next) inv.library_dirs.push_back(*next);
      key_with_value();
    } else if (a == "-l" || a == "-T") {
      if (next) to_linker(std::array{a, *next});
      key_with_value();
    } else if (a.starts_with("-specs=") || a.starts_with("--specs=") ||
               a.starts_with("--config=") || (a == "--config" && next)) {
      // A specs or configuration file rewrites the driver's own command lines, among them
      // the link: its content is read by the link, and it can move the search directories.
      const bool separate = a == "--config";
      inv.inputs.emplace_back(separate ? std::string_view(*next)
                                       : std::string_view(a).substr(a.find('=') + 1));
      inv.search_options.push_back(a);
      if (separate) inv.search_options.push_back(*next);
      if (separate)
        key_with_value();
      else
        inv.key_args.push_back(a);
    } else if (auto handed = handed_to_linker(args, i, driver)) {
      // Each piece is one linker argument; "-Xlinker -T -Xlinker f" splits an option from its
      // value across two of them.
      inv.key_args.insert(inv.key_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.begin() + static_cast<std::ptrdiff_t>(handed->last) + 1);
      to_linker(handed->pieces);
      i = handed->last;
    } else if (name == "-x") {
      language_set = next && *next != "none";
      key_with_value();
    } else if (option) {
      // Its values are no operands: they enter the key with it.
      const std::size_t taken = std::min<std::size_t>(option->values, args.size() - i - 1);
      if (is_one_of(name, kDriverSearchValues))
        inv.search_options.insert(inv.search_options.end(), args.begin() + i,
                                  args.begin() + i + 1 + taken);
      inv.key_args.insert(inv.key_args.end(), args.begin() + i, args.begin() + i + 1 + taken);
      i += taken;
    } else if (a == "-shared" || a == "--shared") {
      inv.key_args.push_back(a);
    } else if (a.starts_with("-L")) {
      inv.library_dirs.push_back(a.substr(2));
      inv.key_args.push_back(a);
    } else if (a.starts_with("-l") || a.starts_with("-T")) {
      // "-lNAME" and "-Tscript" joined: the driver hands both to its linker as they are.
      reader.take(a, nullptr);
      inv.key_args.push_back(a);
    } else if (a.starts_with("-")) {
      if (has_prefix_in(a, kDriverSearchPrefixes) || is_one_of(a, kDriverSearchFlags))
        inv.search_options.push_back(a);
      inv.key_args.push_back(a);
    } else {
      const auto ext = kestrum_core::path_util::extension(a);
      if (language_set || (ext && is_driver_compiled_extension(*ext))) {
        compiles_sources = true;
      } else {
        reader.take(a, nullptr);
      }
    }
  }
  if (has_c) return not_cacheable("-c flag present (compilation, not linking)");
  if (reader.refusal()) return not_cacheable(*reader.refusal());
  if (compiles_sources) return not_cacheable("link line compiles sources");
  if (side_files)
    return not_cacheable(
        fmt::format("the link-time compile writes files a hit would not write: {}", *side_files));
  if (lto && named_after_output)
    return not_cacheable(fmt::format(
        "the link-time compile writes files named after the output: {}", *named_after_output));
  if (!output) return not_cacheable("no output file specified (-o)");
  inv.output = kestrum_core::NormalizedPath(*output);
  if (inv.inputs.empty() && inv.libraries.empty()) return not_cacheable("no input files specified");
  return inv;
}

LinkResult scan_linker_invocation(std::string_view linker, std::span<const std::string> args) {
  const auto family = detect_linker_family(linker);
  if (!family && !is_compiler_driver(linker))
    return not_cacheable(fmt::format("not a recognized linker: {}", linker));
  if (args.empty()) return not_cacheable("no arguments");
  if (!family) return parse_driver_link_invocation(linker, args);
  if (auto refusal = response_file_refusal(args)) return not_cacheable(std::move(*refusal));
  if (*family == LinkerFamily::MsvcLink) return msvc_scan(args);
  return gnu_scan(args, *family);
}

} // namespace kestrum_compiler::parse_linker
