// The rustc compile's crates from its "-L" directories: compared with the stored result's before
// the check, found after a run.
#include <fmt/format.h>

#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/pipeline/rustc_crates.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

std::optional<std::string> crate_candidates_changed(SingleCompile& job) {
  const auto* rust = std::get_if<RustcBuilt>(&job.built.value);
  if (!rust || rust->args->crate_dirs.empty()) return std::nullopt;
  const auto& dirs = rust->args->crate_dirs;
  // The identities first: an entry added while the directories are read leaves them stale.
  for (const NormalizedPath& d : dirs) job.built.tools.push_back(directory_identity(d));
  job.crate_files = crate_files(dirs);
  auto& graph = *job.state.dep_graph;
  if (graph.is_cold(job.context_key)) return std::nullopt;
  struct Recorded {
    std::vector<std::string> names;
    std::vector<NormalizedPath> inputs;
  };
  auto recorded = graph.contexts().read(job.context_key, [](const auto& e) {
    return Recorded{e.unresolved_includes, e.resolved_includes};
  });
  if (!recorded) return std::nullopt;
  const std::vector<std::string> names = searched_crates(*rust->args, recorded->names);
  const auto now = crate_candidates(*job.crate_files, dirs, names);
  const auto then = crate_candidates(recorded->inputs, dirs, names);
  if (now == then) return std::nullopt;
  for (const NormalizedPath& p : now)
    if (!std::binary_search(then.begin(), then.end(), p))
      return fmt::format("crate candidate appeared: {}", p.path());
  for (const NormalizedPath& p : then)
    if (!std::binary_search(now.begin(), now.end(), p))
      return fmt::format("crate candidate removed: {}", p.path());
  return std::nullopt;
}

CrateInputs crate_inputs_after_run(const SingleCompile& job,
                                   std::span<const NormalizedPath> sources) {
  CrateInputs out;
  const auto* rust = std::get_if<RustcBuilt>(&job.built.value);
  if (!rust) return out;
  const auto& args = *rust->args;
  ExternCrates named;
  for (const NormalizedPath& p : sources) {
    if (std::any_of(args.externs.begin(), args.externs.end(),
                    [&](const auto& e) { return e.path == p; }))
      continue;
    std::string error;
    if (auto text = read_output(p, error); text && platform::is_valid_utf8(*text))
      add_extern_crates(*text, named);
  }
  out.names = std::move(named.names);
  const auto& dirs = args.crate_dirs;
  if (dirs.empty()) return out;
  if (named.macro_made)
    out.unstorable = "an `extern crate` item takes its crate's name from a macro";
  const std::vector<std::string> names = searched_crates(args, out.names);
  out.candidates = crate_candidates(crate_files(dirs), dirs, names);
  if (!job.crate_files || crate_candidates(*job.crate_files, dirs, names) != out.candidates)
    out.unstorable = "a crate file of a -L directory changed while rustc ran";
  return out;
}

} // namespace kestrum_daemon::pipeline
