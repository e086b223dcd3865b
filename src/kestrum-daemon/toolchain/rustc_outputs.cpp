#include "kestrum-daemon/toolchain/rustc_outputs.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrum-compiler/rustc_emit.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/env_deps.hpp"
#include "kestrum-depgraph/path_links.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace path_util = kestrum_core::path_util;
using kestrum_depgraph::depfile::MakeSyntax;
using kestrum_depgraph::depfile::read_dependencies;

// rustc's dep-info: a rule per line, never continued; only "\ " is escaped ("#" and "$" stand
// raw inside a path), and a line that starts with "#" is a comment (its "# env-dep:" records are
// read apart).
constexpr MakeSyntax kDepInfo{.rules = MakeSyntax::Rules::EachLine,
                              .separator = MakeSyntax::Separator::ColonBeforeBlank,
                              .blanks = " \t\r",
                              .escaped = " ",
                              .dollars = MakeSyntax::Dollars::Raw};

bool exists(const NormalizedPath& p) {
  struct stat st {};
  return ::stat(p.path().c_str(), &st) == 0;
}

std::optional<std::string> read_whole(const NormalizedPath& p) {
  std::FILE* f = std::fopen(p.path().c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

std::string name_of(const NormalizedPath& p) {
  auto name = path_util::file_name(p.path());
  return name ? platform::utf8_lossy(*name) : std::string();
}

// Every "--emit" value of the line, in order ("--emit=v" and "--emit v").
std::vector<std::string_view> emit_values(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::string_view value;
    if (a == "--emit" && i + 1 < args.size())
      value = args[++i];
    else if (a.starts_with("--emit="))
      value = a.substr(7);
    else
      continue;
    while (!value.empty()) {
      auto comma = value.find(',');
      out.push_back(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return out;
}

// rustc looks for the file of `mod m;` at both "m.rs" and "m/mod.rs" and fails when both are
// there: the place of a module file the other candidate stands at.
std::optional<NormalizedPath> other_module_place(const NormalizedPath& file) {
  const std::string& p = file.path();
  if (!p.ends_with(".rs")) return std::nullopt;
  if (p.ends_with("/mod.rs")) {
    const std::string dir = p.substr(0, p.size() - 7);
    if (dir.empty() || dir.ends_with('/')) return std::nullopt;
    return NormalizedPath(dir + ".rs");
  }
  return NormalizedPath(p.substr(0, p.size() - 3) + "/mod.rs");
}

} // namespace

RustcLayout rustc_layout(const RustcArgs& args, const NormalizedPath& cwd) {
  RustcLayout layout;
  if (args.crate_name) {
    layout.crate_name = *args.crate_name;
  } else {
    auto stem = path_util::file_stem(args.crate_root.path());
    layout.crate_name = stem && platform::is_valid_utf8(*stem) ? std::string(*stem) : "unknown";
    std::replace(layout.crate_name.begin(), layout.crate_name.end(), '-', '_');
  }
  layout.extra = args.extra_filename.value_or("");
  // rustc ignores "--out-dir" beside "-o".
  if (args.output) {
    const NormalizedPath output = cwd.join(*args.output);
    auto parent = path_util::parent(output.path());
    layout.out_dir = parent ? NormalizedPath(*parent) : cwd;
  } else if (args.out_dir) {
    layout.out_dir = cwd.join(args.out_dir->path());
  } else {
    layout.out_dir = cwd;
  }
  return layout;
}

bool asks_for_dep_info(std::span<const std::string> client_args) {
  const auto values = emit_values(client_args);
  return std::any_of(values.begin(), values.end(), [](std::string_view v) {
    return v == "dep-info" || v.starts_with("dep-info=");
  });
}

std::vector<RustcFile> rustc_files(std::span<const std::string> client_args, const RustcArgs& args,
                                   const NormalizedPath& cwd) {
  namespace emit = kestrum_compiler::rustc_emit;
  const RustcLayout layout = rustc_layout(args, cwd);
  emit::RustcNaming naming;
  naming.crate_name = layout.crate_name;
  // Named after "--crate-name", else after the crate root's file name as written ("my-lib.rs"
  // gives "my-lib.d"; a `crate_name` attribute names other files, which are then missing and
  // nothing is stored).
  naming.file_stem = layout.crate_name;
  if (!args.crate_name)
    if (auto stem = path_util::file_stem(args.crate_root.path()))
      naming.file_stem = platform::utf8_lossy(*stem);
  naming.extra = layout.extra;
  naming.output = args.output;
  if (args.out_dir) naming.out_dir = args.out_dir->path();
  naming.crate_types = args.crate_types;
  for (std::string_view v : emit_values(client_args)) emit::add_emit_value(v, naming.emits);
  std::vector<RustcFile> out;
  for (emit::EmittedFile& f : emit::emitted_files(naming))
    out.push_back({std::move(f.kind), cwd.join(f.path)});
  return out;
}

std::optional<NormalizedPath> client_dep_info(std::span<const RustcFile> files) {
  for (const RustcFile& f : files)
    if (f.kind == "dep-info") return f.path;
  return std::nullopt;
}

RustcOutputs collect_rustc_outputs(std::span<const RustcFile> files, const RustcLayout& layout,
                                   const NormalizedPath& primary,
                                   std::chrono::system_clock::time_point started) {
  RustcOutputs out;
  // A file older than the run is one rustc did not write there.
  const auto written_by_run = [&](const NormalizedPath& p) { return written_since(p, started); };
  out.primary = read_whole(primary).value_or("");
  if (out.primary.empty()) return out;
  if (!written_by_run(primary)) {
    out.unstorable = fmt::format("{} was not written by this run", primary.path());
    return out;
  }
  out.outputs.emplace_back(name_of(primary), platform::SharedBytes::copy_of(out.primary));
  for (const RustcFile& f : files) {
    if (f.path == primary) continue;
    // Put back by name beside the primary output: a file written elsewhere cannot be.
    const auto parent = path_util::parent(f.path.path());
    if (!parent || NormalizedPath(*parent) != layout.out_dir) {
      out.unstorable = fmt::format("rustc writes its {} output to {}, outside {}", f.kind,
                                   f.path.path(), layout.out_dir.path());
      return out;
    }
    const std::string name = name_of(f.path);
    if (std::any_of(out.outputs.begin(), out.outputs.end(),
                    [&](const auto& o) { return o.first == name; }))
      continue;
    auto bytes = written_by_run(f.path) ? read_whole(f.path) : std::nullopt;
    if (!bytes) {
      // Split per codegen unit, say, under names rustc chose as it ran.
      out.unstorable =
          fmt::format("rustc did not write its {} output as {}", f.kind, f.path.path());
      return out;
    }
    out.outputs.emplace_back(name, platform::SharedBytes::copy_of(*bytes));
  }
  return out;
}

std::vector<std::string> dep_info_texts(std::string_view text) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& t : read_dependencies(text, kDepInfo).value_or(std::vector<std::string>{}))
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

RustcDeps scan_rustc_deps(const RustcArgs& args, const NormalizedPath& dep_info,
                          const NormalizedPath& source, const NormalizedPath& cwd) {
  RustcDeps deps;
  auto& list = deps.scan.resolved_includes;
  // rustc names each file as it opened it; the links on the way are inputs too.
  kestrum_depgraph::path_links::LinkWalker walker;
  if (auto text = read_whole(dep_info); text && platform::is_valid_utf8(*text)) {
    deps.dep_info_read = true;
    for (const std::string& t : dep_info_texts(*text)) {
      NormalizedPath p = walker.record(
          t.starts_with('/') || cwd.path().empty() ? t : fmt::format("{}/{}", cwd.path(), t));
      if (p == source || p == dep_info || !exists(p)) continue;
      list.push_back(std::move(p));
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (const NormalizedPath& p : list)
      if (auto other = other_module_place(p)) deps.module_places.push_back(std::move(*other));
    deps.env_deps = kestrum_depgraph::env_deps::parse_env_deps(*text);
  }
  for (const auto& e : args.externs) {
    if (exists(e.path) && std::find(list.begin(), list.end(), e.path) == list.end()) {
      walker.record(e.path.path());
      list.push_back(e.path);
    }
  }
  deps.scan.links = walker.take();
  return deps;
}

} // namespace kestrum_daemon::toolchain
