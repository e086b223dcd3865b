#include "kestrum-compiler/rustc_scan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"
#include "platform/utf8.hpp"

namespace kestrum_compiler {
namespace {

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

// One requested emit kind, with the path it was sent to ("link=out.rlib") when given.
struct Emit {
  std::string_view kind;
  std::optional<std::string_view> path;
};

void split_emits(std::string_view list, std::vector<Emit>& out) {
  std::vector<std::string_view> pieces;
  split_commas(list, pieces);
  for (std::string_view piece : pieces) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.push_back({piece, std::nullopt});
    else
      out.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
  }
}

// The crate name rustc infers from the source file: its stem with "-" read as "_".
std::string inferred_crate_name(std::string_view source) {
  const auto stem = kestrum_core::path_util::file_stem(source);
  if (!stem || !platform::is_valid_utf8(*stem)) return "unknown";
  std::string name(*stem);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

} // namespace

ParsedInvocation parse_rustc_invocation(std::string_view compiler,
                                        std::span<const std::string> args, SharedArgs shared) {
  std::vector<std::string_view> crate_types;
  std::optional<std::string_view> crate_name;
  std::vector<Emit> emits;
  std::optional<std::string_view> output;
  std::optional<std::string_view> out_dir;
  std::optional<std::string_view> extra_filename;
  std::optional<std::string_view> source;
  std::vector<std::string> other_flags;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "--crate-type" && has_next) {
      split_commas(args[++i], crate_types);
    } else if (a == "--crate-name" && has_next) {
      crate_name = args[++i];
    } else if (a.starts_with("--crate-type=")) {
      split_commas(a.substr(13), crate_types);
    } else if (a.starts_with("--crate-name=")) {
      crate_name = a.substr(13);
    } else if (a == "--emit" && has_next) {
      split_emits(args[++i], emits);
    } else if (a == "-o" && has_next) {
      output = args[++i];
    } else if (a.starts_with("-o") && a.size() > 2) {
      output = a.substr(2); // rustc takes a short option's value joined as well
    } else if (a.starts_with("--emit=")) {
      split_emits(a.substr(7), emits);
    } else if (a == "--out-dir" && has_next) {
      out_dir = args[++i];
    } else if (a.starts_with("--out-dir=")) {
      out_dir = a.substr(10);
    } else if ((a == "-C" || a == "--codegen") && has_next) {
      const std::string_view value = args[++i];
      if (value.starts_with(kExtraFilename)) extra_filename = value.substr(kExtraFilename.size());
    } else if (a.starts_with("-C")) {
      if (a.substr(2).starts_with(kExtraFilename))
        extra_filename = a.substr(2 + kExtraFilename.size());
    } else if (a.starts_with("--codegen=")) {
      if (a.substr(10).starts_with(kExtraFilename))
        extra_filename = a.substr(10 + kExtraFilename.size());
    } else if (std::find(kValueOptions.begin(), kValueOptions.end(), a) != kValueOptions.end()) {
      ++i; // a value option standing last has nothing to skip
    } else if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
    } else if (a.starts_with("-")) {
      other_flags.emplace_back(a);
    } else if (a.size() >= 3 && a.ends_with(".rs")) {
      source = a;
    }
  }

  if (!source) return not_cacheable("no .rs source file found");
  if (crate_types.empty()) crate_types.push_back("bin");
  for (std::string_view type : crate_types)
    if (type != "lib" && type != "rlib" && type != "staticlib")
      return not_cacheable(fmt::format("non-cacheable crate type: {}", type));

  auto emitted = [&](std::string_view kind) {
    return std::any_of(emits.begin(), emits.end(), [&](const Emit& e) { return e.kind == kind; });
  };
  if (!emits.empty() && !emitted("link") && !emitted("metadata"))
    return not_cacheable("rustc writes no library (--emit without link or metadata)");
  const bool metadata_only = emitted("metadata") && !emitted("link");
  const std::string_view ext = metadata_only                        ? "rmeta"
                               : crate_types.front() == "staticlib" ? "a"
                                                                    : "rlib";
  // rustc writes an emit kind sent to an explicit path ("--emit=link=out.rlib") there, after
  // "-o" and before any directory; the last such request wins.
  std::optional<std::string_view> emit_path;
  for (const Emit& e : emits)
    if (e.path && e.kind == (metadata_only ? "metadata" : "link")) emit_path = e.path;

  std::string out_text;
  if (output) {
    out_text = std::string(*output);
  } else if (emit_path) {
    out_text = std::string(*emit_path);
  } else {
    // rustc names the file after the crate (inferred from the source when not given) and the
    // extra file name, in the output directory or the working directory.
    const std::string name = crate_name ? std::string(*crate_name) : inferred_crate_name(*source);
    const std::string file = fmt::format("lib{}{}.{}", name, extra_filename.value_or(""), ext);
    out_text = out_dir
                   ? platform::utf8_lossy(kestrum_core::NormalizedPath(*out_dir).join(file).path())
                   : file;
  }

  CompileUnit unit;
  unit.compiler = kestrum_core::NormalizedPath(compiler);
  unit.source = kestrum_core::NormalizedPath(*source);
  unit.output = kestrum_core::NormalizedPath(std::move(out_text));
  unit.original_args = std::move(shared);
  unit.other_flags = std::move(other_flags);
  unit.family = CompilerFamily::Rustc;
  return Single{std::move(unit)};
}

} // namespace kestrum_compiler
