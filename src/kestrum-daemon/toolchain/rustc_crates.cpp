/*
 * Works out which crate files a rustc line may open from its search directories. The names come
 * from a token scan of the sources, a fixed list and the bare "--extern" options; a prefix match
 * on file names then turns them into candidate paths. line_crate_candidates joins both kinds of
 * recorded entry, plain names and marked stems, each matched against its own list of directories.
 * The lists of names and files are sorted with duplicates dropped, while the directory lists keep
 * the order of the parsed arguments.
 */
#include "kestrum-daemon/toolchain/rustc_crates.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/rust_tokens.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

namespace {

// Loaded by name without the crate naming them: the preludes, the crates injected for tests,
// procedural macros, panics and coverage, and the runtime every crate links with.
constexpr std::array<std::string_view, 9> kImplicitCrates = {
    "std",          "core",        "alloc",
    "proc_macro",   "test",        "compiler_builtins",
    "panic_unwind", "panic_abort", "profiler_builtins"};

// Inserts at the sorted place, which is found only if `names` is sorted on entry, so a list passed
// to add_extern_crates must be sorted too.
void add_name(std::vector<std::string>& names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) names.emplace(it, name);
}

bool is_crate_file(std::string_view name) {
  return name.starts_with("lib") &&
         (name.ends_with(".rlib") || name.ends_with(".rmeta") || name.ends_with(".so"));
}

} // namespace

void add_extern_crates(std::string_view text, ExternCrates& out) {
  RustTokens tokens(text);
  std::optional<RustToken> before2, before1;
  while (const auto t = tokens.next()) {
    // Looks at three tokens in a row; `before1` is set whenever `before2` is. In `extern crate foo
    // as bar;` the third token is foo, so bar is not taken. `self` is the crate being compiled,
    // not one to look for.
    if (before2 && before2->is_ident("extern") && before1->is_ident("crate")) {
      if (t->is_punct('$'))
        out.macro_made = true;
      else if (t->kind == RustToken::Kind::Ident && t->text != "self")
        add_name(out.names, t->text);
    }
    before2 = before1;
    before1 = t;
  }
}

std::vector<std::string> searched_crates(const kestrum_depgraph::rustc_args::RustcArgs& args,
                                         std::span<const std::string> named) {
  std::vector<std::string> names;
  for (std::string_view n : kImplicitCrates) add_name(names, n);
  for (const std::string& n : args.bare_externs) add_name(names, n);
  for (const std::string& n : named) add_name(names, n);
  // rustc takes a crate given with its path from there and looks for it nowhere else.
  std::erase_if(names, [&](const std::string& n) {
    // This also removes an implicit crate: "--extern noprelude:std=/s/libstd.rlib" takes std out
    // of the list.
    return std::any_of(args.externs.begin(), args.externs.end(), [&](const auto& e) {
      return kestrum_depgraph::rustc_args::extern_crate_name(e.name) == n;
    });
  });
  return names;
}

std::vector<NormalizedPath> crate_files(std::span<const NormalizedPath> dirs) {
  std::vector<NormalizedPath> out;
  for (const NormalizedPath& dir : dirs) {
    DIR* d = ::opendir(dir.path().c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      // Links, and entries whose type the file system does not report, pass the type test and are
      // judged by name.
      if (e->d_type == DT_DIR || !is_crate_file(e->d_name)) continue;
      out.push_back(dir.join(e->d_name));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<NormalizedPath> crate_candidates(std::span<const NormalizedPath> files,
                                             std::span<const NormalizedPath> dirs,
                                             std::span<const std::string> names) {
  std::vector<NormalizedPath> out;
  for (const NormalizedPath& f : files) {
    const auto parent = kestrum_core::path_util::parent(f.path());
    const auto name = kestrum_core::path_util::file_name(f.path());
    if (!parent || !name || !is_crate_file(*name)) continue;
    const NormalizedPath dir(*parent);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) continue;
    // The prefix match below takes more than the crate itself: foo also selects libfoo_bar-2.so.
    // `substr(3)` relies on is_crate_file having checked for "lib".
    const std::string_view rest = name->substr(3);
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return rest.starts_with(n); }))
      out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::span<const NormalizedPath>
dependency_search_dirs(const kestrum_depgraph::rustc_args::RustcArgs& args) {
  // Without a crate given by path or a crate directory, the dependency directories do not count.
  // The span returned does not own its elements, so `args` must outlive it.
  if (args.externs.empty() && args.crate_dirs.empty()) return {};
  return args.dependency_dirs;
}

std::vector<NormalizedPath> crate_search_dirs(const kestrum_depgraph::rustc_args::RustcArgs& args) {
  std::vector<NormalizedPath> out;
  for (const NormalizedPath& d : args.crate_dirs)
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  for (const NormalizedPath& d : dependency_search_dirs(args))
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  return out;
}

std::vector<NormalizedPath>
line_crate_candidates(std::span<const NormalizedPath> files,
                      const kestrum_depgraph::rustc_args::RustcArgs& args,
                      std::span<const std::string> recorded) {
  std::vector<std::string> named, stems;
  // "dep:b-1" becomes the stem b-1, which then matches libb-1.rlib and libb-1.rmeta by prefix,
  // like a plain name.
  for (const std::string& n : recorded) {
    if (n.starts_with(kDependencyMark))
      stems.push_back(n.substr(kDependencyMark.size()));
    else
      named.push_back(n);
  }
  std::vector<NormalizedPath> out =
      crate_candidates(files, args.crate_dirs, searched_crates(args, named));
  for (NormalizedPath& p : crate_candidates(files, dependency_search_dirs(args), stems))
    out.push_back(std::move(p));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

kestrum_fscache::FileIdentity directory_identity(const NormalizedPath& dir) {
  // Taken before the stat: were it taken after, the clock could tick in between, and a stamp that
  // a later change in its own tick leaves as it is would pass as settled.
  const auto floor = file_time_floor();
  kestrum_fscache::FileIdentity id = identify(dir);
  if (!id.stamp) return id;
  auto time_of = [](const kestrum_fscache::FileTime& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
  };
  // An entry added within the same tick of the kernel's file clock leaves the stamp unchanged.
  if (time_of(id.stamp->mtime) >= floor || time_of(id.stamp->ctime) >= floor) id.usable = false;
  return id;
}

} // namespace kestrum_daemon::toolchain
