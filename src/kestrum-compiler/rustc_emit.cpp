/*
 * Works out which files a rustc command writes. `add_emit_value` gathers the comma-separated emit
 * values into one request per kind, and `emitted_files` turns the requests and the naming settings
 * into paths. Every value has to be added before the paths are computed, because the number of
 * kinds without a path of their own decides how the output name is used.
 */
#include "kestrum-compiler/rustc_emit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"

namespace kestrum_compiler::rustc_emit {
namespace {

namespace path_util = kestrum_core::path_util;

std::string in_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!dir || dir->empty()) return std::string(name);
  return dir->back() == '/' ? *dir + std::string(name) : *dir + "/" + std::string(name);
}

// Different crate types can share an extension ("lib" and "rlib" both give "rlib"), so
// `emitted_files` drops repeats.
std::string library_extension(std::string_view crate_type) {
  return crate_type == "staticlib" ? "a" : "rlib";
}

} // namespace

void add_emit_value(std::string_view value, std::vector<EmitRequest>& out) {
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view piece = value.substr(0, comma);
    const auto eq = piece.find('=');
    const std::string kind(piece.substr(0, eq));
    std::optional<std::string> path;
    if (eq != std::string_view::npos) path = std::string(piece.substr(eq + 1));
    auto it =
        std::find_if(out.begin(), out.end(), [&](const EmitRequest& e) { return e.kind == kind; });
    // A repeated kind keeps its first position. A later path replaces the earlier one, but a later
    // mention without a path does not erase it: "obj=a.o,obj" still means a.o.
    if (it == out.end())
      out.push_back({kind, std::move(path)});
    else if (path)
      it->path = std::move(path);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// "link" has no entry, since its extension depends on the crate type.
std::optional<std::string_view> emit_extension(std::string_view kind) {
  constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"dep-info", "d"}, {"asm", "s"}, {"llvm-ir", "ll"},    {"llvm-bc", "bc"},
      {"mir", "mir"},    {"obj", "o"}, {"metadata", "rmeta"}};
  for (const auto& [k, ext] : kExtensions)
    if (k == kind) return ext;
  return std::nullopt;
}

std::vector<EmittedFile> emitted_files(const RustcNaming& naming) {
  std::vector<EmitRequest> emits = naming.emits;
  if (emits.empty()) emits.push_back({"link", std::nullopt});
  const auto unnamed =
      std::count_if(emits.begin(), emits.end(), [](const EmitRequest& e) { return !e.path; });
  std::optional<std::string> dir = naming.out_dir;
  std::string crate_stem = naming.crate_name + naming.extra;
  std::string stem = naming.file_stem + naming.extra;
  // An output name overrides the output directory and the file stem. With "out/foo.o", further
  // unnamed kinds go to "out" under the stem "foo", without `extra`; library names still come from
  // the crate name.
  if (naming.output) {
    const auto parent = path_util::parent(*naming.output);
    dir = parent ? std::optional<std::string>(*parent) : std::nullopt;
    const auto s = path_util::file_stem(*naming.output);
    stem = std::string(s ? *s : std::string_view(*naming.output));
  }
  std::vector<std::string> libraries; // one extension per kind of library file
  for (const std::string& t :
       naming.crate_types.empty() ? std::vector<std::string>{"rlib"} : naming.crate_types)
    if (std::find(libraries.begin(), libraries.end(), library_extension(t)) == libraries.end())
      libraries.push_back(library_extension(t));

  std::vector<EmittedFile> out;
  for (const EmitRequest& e : emits) {
    if (e.path) {
      out.push_back({e.kind, *e.path});
    } else if (naming.output && unnamed == 1) {
      // The output name is taken literally only when a single kind lacks a path: with
      // "obj,dep-info=x.d" and output "y.o", the object is exactly y.o.
      out.push_back({e.kind, *naming.output});
    } else if (e.kind == "link") {
      // One link request can yield several files, such as libfoo.rlib and libfoo.a for an rlib and
      // a staticlib.
      for (const std::string& ext : libraries)
        out.push_back({e.kind, in_dir(dir, fmt::format("lib{}.{}", crate_stem, ext))});
    } else if (e.kind == "metadata") {
      // Handled ahead of `emit_extension`, which knows this kind too but would lead to a name
      // without the "lib" prefix.
      out.push_back(
          {e.kind, in_dir(dir, fmt::format("lib{}.rmeta", naming.output ? stem : crate_stem))});
    } else if (const auto ext = emit_extension(e.kind)) {
      // A kind with no known extension adds no file.
      out.push_back({e.kind, in_dir(dir, fmt::format("{}.{}", stem, *ext))});
    }
  }
  return out;
}

} // namespace kestrum_compiler::rustc_emit
