/*
 * Works out where a rustc run puts its files, gathers the ones to store, and reads the dep-info
 * for the run's inputs. The layout comes first: its crate name, suffix and directory feed both the
 * search for the client's dep-info and the names tried for further outputs. Collecting starts from
 * the primary output and adds what the emit kinds call for. The dependency scan turns dep-info
 * entries into paths, records the links met on the way, and adds the extern crates given by path.
 */
#include "kestrum-daemon/pipeline/rustc_outputs.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/env_deps.hpp"
#include "kestrum-depgraph/path_links.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {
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

// A read error partway gives nothing rather than the bytes read so far, so a truncated file is
// never taken for a whole one.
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
    // A "--emit" that ends the line has no value and is passed over.
    if (a == "--emit" && i + 1 < args.size())
      value = args[++i];
    else if (a.starts_with("--emit="))
      value = a.substr(7);
    else
      continue;
    // For example, "dep-info=a.d,link" gives "dep-info=a.d" and then "link". A trailing comma adds
    // no empty value, as the loop ends once nothing is left.
    while (!value.empty()) {
      auto comma = value.find(',');
      out.push_back(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return out;
}

} // namespace

// An explicit output directory wins over the directory of the output file, and the working
// directory serves when neither is given. Relative paths are joined to the working directory.
RustcLayout rustc_layout(const RustcArgs& args, const NormalizedPath& cwd) {
  RustcLayout layout;
  if (args.crate_name) {
    layout.crate_name = *args.crate_name;
  } else {
    auto stem = path_util::file_stem(args.crate_root.path());
    // Without a crate name on the line, "my-lib.rs" gives "my_lib". A stem that is missing or not
    // UTF-8 gives "unknown".
    layout.crate_name = stem && platform::is_valid_utf8(*stem) ? std::string(*stem) : "unknown";
    std::replace(layout.crate_name.begin(), layout.crate_name.end(), '-', '_');
  }
  layout.extra = args.extra_filename.value_or("");
  if (args.out_dir) {
    layout.out_dir = cwd.join(args.out_dir->path());
  } else if (args.output) {
    const NormalizedPath output = cwd.join(*args.output);
    auto parent = path_util::parent(output.path());
    layout.out_dir = parent ? NormalizedPath(*parent) : cwd;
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

// When dep-info is asked for more than once, the last request decides the path. None is returned
// when no value asks for it.
std::optional<NormalizedPath> client_dep_info(std::span<const std::string> client_args,
                                              const RustcArgs& args, const RustcLayout& layout,
                                              const NormalizedPath& cwd) {
  std::optional<NormalizedPath> path;
  for (std::string_view v : emit_values(client_args)) {
    if (v.starts_with("dep-info=")) {
      path = cwd.join(v.substr(9));
    } else if (v == "dep-info") {
      // Named after the "-o" file when there is one, else after "--crate-name", else after the
      // crate root's file name as written ("my-lib.rs" gives "my-lib.d"; a `crate_name`
      // attribute names another file, which is then missing and nothing is stored).
      std::string stem = layout.crate_name + layout.extra;
      if (!args.crate_name)
        if (auto s = path_util::file_stem(args.crate_root.path()))
          stem = std::string(*s) + layout.extra;
      if (args.output) {
        const NormalizedPath output = cwd.join(*args.output);
        // The output's stem replaces the whole name, extra suffix included: with "-o out/foo.rlib"
        // and a suffix "-1", the file is "foo.d", not "foo-1.d".
        if (auto s = path_util::file_stem(output.path())) stem = std::string(*s);
      }
      path = layout.out_dir.join(stem + ".d");
    }
  }
  return path;
}

// An unreadable primary output counts as an empty one, and either returns with no outputs at all,
// so callers can tell by the empty `primary`. Otherwise the primary is the first entry, followed
// by the others in the order of the emit kinds.
RustcOutputs collect_rustc_outputs(const RustcArgs& args, const RustcLayout& layout,
                                   const NormalizedPath& primary,
                                   const std::optional<NormalizedPath>& dep_info) {
  RustcOutputs out;
  out.primary = read_whole(primary).value_or("");
  if (out.primary.empty()) return out;
  out.outputs.emplace_back(name_of(primary), platform::SharedBytes::copy_of(out.primary));
  const std::string stem = layout.crate_name + layout.extra;
  auto candidate = [&](const std::string& file) -> std::optional<NormalizedPath> {
    NormalizedPath p = layout.out_dir.join(file);
    // The primary is already in the list, so a kind that leads back to it adds nothing.
    if (p == primary || !exists(p)) return std::nullopt;
    return p;
  };
  for (const std::string& kind : args.emit) {
    std::optional<NormalizedPath> found;
    if (kind == "link") {
      found = candidate(fmt::format("lib{}.rlib", stem));
      // The ".a" name is tried only when there is no ".rlib" beside it.
      if (!found) found = candidate(fmt::format("lib{}.a", stem));
    } else if (kind == "metadata") {
      found = candidate(fmt::format("lib{}.rmeta", stem));
    } else if (kind == "dep-info" && dep_info) {
      // Restored by name beside the primary output: one written elsewhere is not kept.
      auto parent = path_util::parent(dep_info->path());
      if (parent && NormalizedPath(*parent) == layout.out_dir && exists(*dep_info))
        found = *dep_info;
    }
    if (!found) continue;
    const std::string name = name_of(*found);
    // Outputs are told apart by file name alone, so a kind listed twice is stored once.
    if (std::any_of(out.outputs.begin(), out.outputs.end(),
                    [&](const auto& o) { return o.first == name; }))
      continue;
    if (auto bytes = read_whole(*found))
      out.outputs.emplace_back(name, platform::SharedBytes::copy_of(*bytes));
  }
  return out;
}

// Each text is kept once, at its first appearance. Text that cannot be parsed gives an empty list.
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
  // When the dep-info is unreadable or not UTF-8, `dep_info_read` is not set here and the externs
  // below are still added, so the flag, not an empty list, tells the two cases apart.
  if (auto text = read_whole(dep_info); text && platform::is_valid_utf8(*text)) {
    deps.dep_info_read = true;
    for (const std::string& t : dep_info_texts(*text)) {
      // With the working directory "/w", "src/a.rs" becomes "/w/src/a.rs". Recording comes before
      // the skip below, so links on the way to the source itself are noted too.
      NormalizedPath p = walker.record(
          t.starts_with('/') || cwd.path().empty() ? t : fmt::format("{}/{}", cwd.path(), t));
      if (p == source || p == dep_info || !exists(p)) continue;
      list.push_back(std::move(p));
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    deps.env_deps = kestrum_depgraph::env_deps::parse_env_deps(*text);
  }
  for (const auto& e : args.externs) {
    // Externs are appended after the sorted part, so the list as a whole is not sorted and the
    // search for duplicates has to be linear.
    if (exists(e.path) && std::find(list.begin(), list.end(), e.path) == list.end()) {
      walker.record(e.path.path());
      list.push_back(e.path);
    }
  }
  // Taken last, so that the links met on the way to the externs are included.
  deps.scan.links = walker.take();
  return deps;
}

} // namespace kestrum_daemon::pipeline
