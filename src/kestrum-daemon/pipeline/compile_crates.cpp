// What a rustc compile takes by name from its search directories: the crates of its "-L"
// directories, compared with the stored result's before the check, and after a run those
// crates, the crates of crates and the native libraries it bundled.
#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/rustc_crate_deps.hpp"
#include "kestrum-daemon/toolchain/rustc_crates.hpp"
#include "kestrum-daemon/toolchain/rustc_native.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_depgraph::rustc_args::RustcArgs;

namespace {

void add_once(std::vector<NormalizedPath>& list, const NormalizedPath& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// The stems of the crates of crates the loaded crates (`given` and `found`) were built against.
std::vector<std::string> crates_of_crates(const RustcArgs& args,
                                          std::span<const NormalizedPath> files,
                                          std::span<const NormalizedPath> found) {
  const auto dirs = dependency_search_dirs(args);
  if (dirs.empty()) return {};
  std::vector<LoadedMetadata> metadata;
  const auto add = [&](const NormalizedPath& file) {
    auto m = crate_metadata(file);
    if (!m) return;
    const auto name = kestrum_core::path_util::file_name(file.path());
    const auto stem = name ? crate_file_stem(*name) : std::nullopt;
    metadata.push_back({std::move(*m), stem ? std::optional<std::string>(*stem) : std::nullopt});
  };
  for (const auto& e : args.externs) add(e.path);
  for (const NormalizedPath& f : found) add(f);
  return dependency_stems(files, dirs, metadata);
}

// The rlib among the outputs, if the line wrote one.
std::optional<std::string_view> written_rlib(const NewArtifact& artifact) {
  for (const auto& [name, bytes] : artifact.outputs)
    if (name.ends_with(".rlib")) return bytes.view();
  return std::nullopt;
}

// The native libraries the crate bundled, with `attributes` read from its sources.
std::optional<std::string> add_native_libraries(const RustcBuilt& rust,
                                                const LinkAttributes& attributes,
                                                const NewArtifact& artifact, const std::string& cwd,
                                                RustcInputs& out) {
  const auto& args = *rust.args;
  const auto& emit = args.emit;
  if (!emit.empty() && std::find(emit.begin(), emit.end(), "link") == emit.end())
    return std::nullopt; // metadata alone bundles nothing
  const auto libraries = bundled_libraries(args, attributes);
  if (!libraries.empty() || attributes.macro_made)
    for (const std::string& written : args.native_dirs_written)
      if (auto why = unfollowed_native_dir(written, cwd)) return why;
  std::vector<NormalizedPath> dirs = args.native_dirs;
  if (rust.target_lib_dir) dirs.push_back(*rust.target_lib_dir);
  NativeInputs found = find_native_libraries(libraries, dirs);
  if (found.unstorable) return found.unstorable;
  for (const NormalizedPath& f : found.files) add_once(out.inputs, f);
  for (const NormalizedPath& p : found.places) add_once(out.places, p);
  const auto rlib = written_rlib(artifact);
  if (!rlib) {
    // A staticlib's members cannot be told from those of the crates it holds: only the text says.
    if (attributes.macro_made) return "a #[link] attribute takes its arguments from a macro";
    return std::nullopt;
  }
  // A library a macro names may hold members named as those of a library the line names: which
  // one a member came from cannot be told, so any member of a native library is one too many.
  const auto unexplained = unexplained_members(
      *rlib, attributes.macro_made ? std::span<const std::string>()
                                   : std::span<const std::string>(found.member_names));
  if (!unexplained) return "the library rustc wrote cannot be read as an archive";
  if (attributes.macro_made && !unexplained->empty())
    return fmt::format("the library holds {}, a member of a native library, and a #[link] "
                       "attribute takes its arguments from a macro",
                       unexplained->front());
  if (!unexplained->empty())
    return fmt::format("the library holds {}, a member of a native library not told apart",
                       unexplained->front());
  return std::nullopt;
}

} // namespace

std::optional<std::string> crate_candidates_changed(SingleCompile& compile) {
  const auto* rust = std::get_if<RustcBuilt>(&compile.built.value);
  if (!rust) return std::nullopt;
  const std::vector<NormalizedPath> dirs = crate_search_dirs(*rust->args);
  if (dirs.empty()) return std::nullopt;
  // The identities first: an entry added while the directories are read leaves them stale.
  for (const NormalizedPath& d : dirs) compile.built.tools.push_back(directory_identity(d));
  compile.crate_files = crate_files(dirs);
  auto& graph = *compile.state.dep_graph;
  if (graph.is_cold(compile.context_key)) return std::nullopt;
  struct Recorded {
    std::vector<std::string> names;
    std::vector<NormalizedPath> inputs;
  };
  auto recorded = graph.contexts().read(compile.context_key, [](const auto& e) {
    return Recorded{e.unresolved_includes, e.resolved_includes};
  });
  if (!recorded) return std::nullopt;
  const auto now = line_crate_candidates(*compile.crate_files, *rust->args, recorded->names);
  const auto then = line_crate_candidates(recorded->inputs, *rust->args, recorded->names);
  if (now == then) return std::nullopt;
  for (const NormalizedPath& p : now)
    if (!std::binary_search(then.begin(), then.end(), p))
      return fmt::format("crate candidate appeared: {}", p.path());
  for (const NormalizedPath& p : then)
    if (!std::binary_search(now.begin(), now.end(), p))
      return fmt::format("crate candidate removed: {}", p.path());
  return std::nullopt;
}

std::vector<NormalizedPath> crates_read_by_line(const SingleCompile& compile) {
  std::vector<NormalizedPath> out;
  const auto* rust = std::get_if<RustcBuilt>(&compile.built.value);
  if (!rust) return out;
  const auto& args = *rust->args;
  for (const auto& e : args.externs) add_once(out, e.path);
  if (!compile.crate_files) return out;
  const std::vector<std::string> stems = crates_of_crates(args, *compile.crate_files, {});
  for (const NormalizedPath& c :
       crate_candidates(*compile.crate_files, dependency_search_dirs(args), stems))
    add_once(out, c);
  return out;
}

RustcInputs rustc_inputs_after_run(const SingleCompile& compile,
                                   std::span<const NormalizedPath> sources,
                                   const NewArtifact& artifact) {
  RustcInputs out;
  const auto* rust = std::get_if<RustcBuilt>(&compile.built.value);
  if (!rust) return out;
  const auto& args = *rust->args;
  ExternCrates named;
  LinkAttributes attributes;
  for (const NormalizedPath& p : sources) {
    if (std::any_of(args.externs.begin(), args.externs.end(),
                    [&](const auto& e) { return e.path == p; }))
      continue;
    std::string error;
    if (auto text = read_output(p, error); text && platform::is_valid_utf8(*text)) {
      add_extern_crates(*text, named);
      add_link_attributes(*text, attributes);
    }
  }
  out.unstorable =
      add_native_libraries(*rust, attributes, artifact, compile.request.cwd.path(), out);
  out.names = std::move(named.names);
  const std::vector<NormalizedPath> dirs = crate_search_dirs(args);
  if (dirs.empty()) return out;
  if (named.macro_made && !out.unstorable)
    out.unstorable = "an `extern crate` item takes its crate's name from a macro";
  const std::vector<NormalizedPath> files = crate_files(dirs);
  const auto found = crate_candidates(files, args.crate_dirs, searched_crates(args, out.names));
  for (const std::string& stem : crates_of_crates(args, files, found))
    out.names.push_back(std::string(kDependencyMark) + stem);
  const auto candidates = line_crate_candidates(files, args, out.names);
  if ((!compile.crate_files ||
       line_crate_candidates(*compile.crate_files, args, out.names) != candidates) &&
      !out.unstorable)
    out.unstorable = "a crate file of a -L directory changed while rustc ran";
  for (const NormalizedPath& c : candidates) add_once(out.inputs, c);
  return out;
}

} // namespace kestrum_daemon::pipeline
