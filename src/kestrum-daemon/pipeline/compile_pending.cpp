/*
 * Builds the compile context for a compile unit and decides whether an earlier artifact key can be
 * reused without hashing again. Building splits by compiler family: rustc arguments go through
 * their own parser, while the other families share the GNU-style one, and both paths attach a
 * compiler hash and driver name. The fast path works from a context key and trusts a remembered
 * result only while it is recent and its recorded inputs are unchanged. File state comes from the
 * shared cache system, and recorded includes and contexts come from the dependency graph in the
 * server state.
 */
#include "kestrum-daemon/pipeline/compile_pending.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/response_expand.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/depfile_write.hpp"
#include "kestrum-daemon/server_state.hpp"
#include "kestrum-depgraph/args.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "kestrum-hash/hash_file.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kestrum_daemon::pipeline::pending {
namespace {

// Resolves the program against the request's environment and directory, then takes the hash from
// the metadata cache. Failure at either step gives nullopt, and the callers still build a context,
// just without a compiler hash.
std::optional<ContentHash> compiler_hash(kestrum_fscache::CacheSystem& cache,
                                         const kestrum_compiler::CompileUnit& unit,
                                         std::string_view cwd, const std::optional<EnvList>& env) {
  auto resolved = platform::resolve_program(unit.compiler.path(), env, std::string(cwd));
  if (!resolved) return std::nullopt;
  auto hashed = cache.metadata.lookup(NormalizedPath(std::string(cwd)).join(*resolved).path());
  if (!hashed) return std::nullopt;
  return hashed->hash;
}

std::string driver_name(const NormalizedPath& compiler) {
  auto name = kestrum_core::path_util::file_name(compiler.path());
  return name ? std::string(*name) : std::string();
}

} // namespace

// A supplied list replaces the process environment entirely; the two are never merged.
EnvList effective_env(const std::optional<EnvList>& env) {
  if (env) return *env;
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so "A=b=c" becomes A with value "b=c". Entries without one
    // are dropped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

BuiltContext build_compile_context(kestrum_fscache::CacheSystem& cache,
                                   const kestrum_compiler::CompileUnit& unit, std::string_view cwd,
                                   std::span<const NormalizedPath> system_dirs,
                                   const std::optional<EnvList>& env) {
  namespace ctx = kestrum_depgraph::context;
  const std::vector<std::string>& args = *unit.original_args;
  if (unit.family == kestrum_compiler::CompilerFamily::Rustc) {
    RustcBuilt built;
    built.args = std::make_unique<kestrum_depgraph::rustc_args::RustcArgs>(
        kestrum_depgraph::rustc_args::parse_rustc_args(args, cwd));
    // With no client environment, rustc sees an empty list, not the daemon's own variables.
    const EnvList client = env.value_or(EnvList{});
    built.rustc =
        std::make_unique<ctx::RustcCompileContext>(ctx::RustcCompileContext::from_parsed_args(
            *built.args, client, compiler_hash(cache, unit, cwd, env), cwd));
    built.rustc->driver_name = driver_name(unit.compiler);
    built.plain.source_file = built.args->crate_root;
    built.plain.working_dir = std::string(cwd);
    return BuiltContext{std::move(built)};
  }
  auto parsed = kestrum_depgraph::args::parse_gnu_args(
      args, cwd, kestrum_compiler::gnu_driver_for(unit.family));
  CBuilt built;
  // These two fields must be copied out before parsed is moved into the context below.
  built.depfile = parsed.depfile;
  built.deps_requested = parsed.deps_requested;
  built.context = CompileContext::from_parsed_args(std::move(parsed), cwd);
  built.context.source_file = NormalizedPath(std::string(cwd)).join(unit.source.path());
  // Appends only directories not already listed, keeping the existing order: {A} with {B, A, B}
  // gives {A, B}.
  for (const NormalizedPath& dir : system_dirs)
    if (std::find(built.context.system.begin(), built.context.system.end(), dir) ==
        built.context.system.end())
      built.context.system.push_back(dir);
  built.context.compiler_hash = compiler_hash(cache, unit, cwd, env);
  built.context.driver_name = driver_name(unit.compiler);
  if (env) built.context.env = ctx::select_compile_env(*env);
  return BuiltContext{std::move(built)};
}

std::expected<kestrum_fscache::HashAtClock, std::string>
hash_file(kestrum_fscache::CacheSystem& cache, std::string_view path, std::uint64_t since) {
  auto found = cache.lookup_since(NormalizedPath(path), since);
  if (!found) return std::unexpected(fmt::format("{}: {}", path, found.error().message()));
  return *found;
}

// Returns the stored artifact key only if every check passes. A nullopt means the result could not
// be confirmed cheaply, not that the compile failed.
std::optional<std::string> fast_key(const server::ServerState& state,
                                    const ContentHash& context_key, const NormalizedPath& source,
                                    std::chrono::steady_clock::time_point now,
                                    std::span<const kestrum_depgraph::context::EnvVar> env) {
  auto entry = state.verified_contexts.get(context_key);
  // An entry exactly 60 seconds old is already too old. Its clock is the reference point for the
  // file checks that follow.
  if (!entry || now - entry->checked_at >= std::chrono::seconds(60)) return std::nullopt;
  const auto& files = state.cache_system;
  if (!files.unchanged_and_watched(source, entry->clock)) return std::nullopt;
  auto includes = state.dep_graph->get_includes(context_key);
  if (!includes) return std::nullopt;
  for (const NormalizedPath& p : *includes)
    if (!files.unchanged_and_watched(p, entry->clock)) return std::nullopt;
  // A variable that `env!` or `option_env!` read must still have its recorded value.
  const auto env_holds = [&env](const kestrum_depgraph::graph::ContextEntry& e) {
    if (e.kind != kestrum_depgraph::graph::ContextKind::Rustc) return true;
    // Unrecorded dependencies reject the entry, whereas a recorded but empty list passes.
    if (!e.env_deps) return false;
    for (const auto& dep : *e.env_deps) {
      // Stays nullopt when the variable is absent, which keeps unset distinct from set to an empty
      // string. If a name repeats, the last value wins.
      std::optional<std::string> value;
      for (const auto& [name, v] : env)
        if (name == dep.name) value = v;
      if (value != dep.value) return false;
    }
    return true;
  };
  // A context missing from the graph counts as a failed check.
  if (!state.dep_graph->contexts().read(context_key, env_holds).value_or(false))
    return std::nullopt;
  // Copies the list out of the read callback, so the file checks run after the read has finished.
  auto forced = state.dep_graph->contexts().read(
      context_key,
      [](const kestrum_depgraph::graph::ContextEntry& e) { return e.context.force_includes; });
  for (const NormalizedPath& p : forced.value_or(std::vector<NormalizedPath>{}))
    if (!files.unchanged_and_watched(p, entry->clock)) return std::nullopt;
  return entry->artifact_key;
}

} // namespace kestrum_daemon::pipeline::pending
