#include "kestrum-daemon/toolchain/context_builder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kestrum-compiler/clang_config.hpp"
#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/assembler_reads.hpp"
#include "kestrum-daemon/toolchain/helper_programs.hpp"
#include "kestrum-daemon/toolchain/option_inputs.hpp"
#include "kestrum-daemon/toolchain/rustc_native.hpp"
#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/msvc_args.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::toolchain {

namespace ctx = kestrum_depgraph::context;
using kestrum_compiler::CompilerFamily;

namespace {

BuiltContext build_rustc(ToolIdentities& ids, const kestrum_compiler::CompileUnit& unit,
                         std::string_view cwd, const std::optional<ctx::EnvList>& env,
                         const NormalizedPath& resolved, CompilerIdentity identity) {
  const auto& args = *unit.original_args;
  auto parsed = std::make_unique<kestrum_depgraph::rustc_args::RustcArgs>(
      kestrum_depgraph::rustc_args::parse_rustc_args(args, cwd));
  // A rustup proxy's own bytes say nothing about the toolchain it runs: the toolchain's
  // version report stands in for the compiler's hash.
  std::optional<ContentHash> compiler_hash = identity.compiler_hash;
  const std::optional<ContentHash> file_hash = identity.compiler_hash;
  std::optional<std::string> sysroot, host;
  BuiltContext out;
  out.tools = std::move(identity.tools);
  if (compiler_hash) {
    const ctx::EnvList child_env = effective_env(env);
    auto asked = ids.toolchains.get_or_probe(resolved, *compiler_hash, args, child_env, cwd);
    if (!asked) out.probe_timed_out = probe_timed_out_text(resolved.path());
    const std::optional<RustcToolchain> tc = asked.value_or(std::nullopt);
    if (tc) {
      compiler_hash = tc->hash;
      sysroot = tc->sysroot;
      host = tc->host;
      out.tools.insert(out.tools.end(), tc->identities.begin(), tc->identities.end());
    } else {
      // Nothing tells when the answer would go stale: no fast path may rest on it.
      out.tools.push_back(FileIdentity{resolved, std::nullopt, false});
    }
  }
  auto rustc = std::make_unique<RustcCompileContext>(RustcCompileContext::from_parsed_args(
      *parsed, env ? std::span<const ctx::EnvVar>(*env) : std::span<const ctx::EnvVar>(),
      compiler_hash, cwd));
  rustc->driver_name = std::move(identity.driver_name);
  if (ids.program_forms.of(resolved, file_hash) == ProgramForm::Other) {
    rustc->env = ctx::whole_env(effective_env(env));
    out.whole_env = true;
  }
  CompileContext plain;
  plain.source_file = parsed->crate_root;
  auto target_lib_dir = target_library_dir(*parsed, sysroot, host);
  out.value =
      RustcBuilt{std::move(plain), std::move(rustc), std::move(parsed), std::move(target_lib_dir)};
  return out;
}

// The specs files gcc may read for the line: every one present on its search list enters the
// context as an input, and each absent place is recorded so that a file appearing there is seen.
// Returns false when the driver's directories could not be asked in time.
bool add_specs_files(ToolIdentities& ids, const NormalizedPath& driver,
                     const CompilerIdentity& identity, std::span<const std::string> args,
                     std::string_view cwd, const ctx::EnvList& child_env, CompileContext& context,
                     std::vector<FileIdentity>& tools) {
  const std::vector<std::string> names = specs_names(args);
  if (names.empty()) return true;
  std::optional<DriverDirs> dirs;
  if (identity.compiler_hash) {
    auto asked = ids.driver_dirs.get_or_probe(
        driver.path(), identity.compiler_hash->to_hex(), child_env,
        kestrum_depgraph::assembler::b_dirs(args, cwd), std::string(cwd));
    if (!asked) return false;
    dirs = std::move(*asked);
  }
  // Without the driver's list only the working directory is known: no fast path rests on it.
  if (!dirs) tools.push_back(FileIdentity{driver, std::nullopt, false});
  // A specs file read may pull in others with "%include", searched the same way; each is read
  // once (a file that includes itself ends the walk).
  std::vector<std::string> pending(names.rbegin(), names.rend());
  std::vector<NormalizedPath> read;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    for (auto& place :
         specs_candidates(name, dirs ? dirs->libraries : std::vector<std::string>{}, cwd)) {
      FileIdentity seen = identify(place);
      if (!seen.stamp) {
        tools.push_back(std::move(seen));
        continue;
      }
      if (std::find(read.begin(), read.end(), place) == read.end()) {
        read.push_back(place);
        std::ifstream in(place.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const std::vector<std::string> included = specs_includes(text);
        pending.insert(pending.end(), included.rbegin(), included.rend());
      }
      if (std::find(context.force_includes.begin(), context.force_includes.end(), place) ==
          context.force_includes.end())
        context.force_includes.push_back(std::move(place));
    }
  }
  return true;
}

// The configuration file Clang reads for the line, found where Clang looks for it: the file
// taken enters the context as an input, every place looked at before it is recorded for the fast
// paths (a file appearing there is taken instead). Returns why the line is not kept when the
// file in effect (found so, or named by a path) holds more than plain flags.
std::optional<std::string> add_clang_config(const kestrum_compiler::CompileUnit& unit,
                                            const ResolvedCompiler* resolved,
                                            const NormalizedPath& compiler_file,
                                            std::string_view cwd, CompileContext& context,
                                            std::vector<FileIdentity>& tools) {
  const auto& args = *unit.original_args;
  const std::string& named = unit.compiler.path();
  const auto unplain = [](const std::string& file) -> std::optional<std::string> {
    const auto text = kestrum_depgraph::source_text::read_whole_file(file);
    if (!text) return fmt::format("the configuration file {} could not be read", file);
    if (auto word = kestrum_compiler::clang_config_unplain_word(*text))
      return fmt::format("the configuration file {} holds {}", file, *word);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view given;
    if (args[i] == "--config" && i + 1 < args.size()) given = args[i + 1];
    if (args[i].starts_with("--config=")) given = std::string_view(args[i]).substr(9);
    if (given.find('/') != std::string_view::npos)
      return unplain(kestrum_depgraph::args::resolve_operand(given, cwd).path());
  }
  const auto program = kestrum_core::path_util::file_name(named);
  if (!program) return std::nullopt;
  // The driver's own directory: that of the executable the name leads to, or with
  // -no-canonical-prefixes that of the name as started.
  std::string started = compiler_file.path();
  if (std::find(args.begin(), args.end(), "-no-canonical-prefixes") != args.end()) {
    if (named.find('/') != std::string::npos)
      started = kestrum_core::path_util::join(cwd, named);
    else if (resolved && resolved->found_along_path)
      started = kestrum_core::path_util::join(cwd, *resolved->found_along_path);
  } else {
    std::error_code ec;
    const auto real = std::filesystem::canonical(compiler_file.path(), ec);
    if (!ec) started = real.native();
  }
  const auto dir = kestrum_core::path_util::parent(started);
  if (!dir) return std::nullopt;
  for (const std::string& place :
       kestrum_compiler::clang_config_places(*program, *dir, args, cwd)) {
    const NormalizedPath p(place);
    auto st = kestrum_fscache::stat_path(place);
    if (st && S_ISREG(st->mode)) {
      if (std::find(context.force_includes.begin(), context.force_includes.end(), p) ==
          context.force_includes.end())
        context.force_includes.push_back(p);
      return unplain(place);
    }
    tools.push_back(st ? FileIdentity{p, st->stamp} : FileIdentity{p, std::nullopt});
  }
  return std::nullopt;
}

// With debug information a cl-style object holds its own path and the compiler's command line
// as given (definitions in their order, options the argument parser drops), so the object's path
// and the whole line, in order, are part of what the key describes. No argument holds a NUL.
std::string cl_line_entry(const NormalizedPath& output, std::span<const std::string> args) {
  constexpr std::string_view kMarker{"\0cl-line", 8};
  std::string entry(kMarker);
  entry += '\0';
  entry += output.path();
  for (const std::string& a : args) {
    entry += '\0';
    entry += a;
  }
  return entry;
}

// The compiler proper and the specs file gcc takes, found along its program search list: the
// files present enter the key, every place looked at is recorded for the fast paths, and a
// change among those places since the last request of this search drops the driver's probe
// answers (they may name the file that is no longer first).
void add_helper_programs(kestrum_fscache::MetadataCache& metadata, ToolIdentities& ids,
                         const NormalizedPath& driver, const CompilerIdentity& identity,
                         const kestrum_compiler::CompileUnit& unit, std::string_view cwd,
                         const ctx::EnvList& child_env, CompileContext& context,
                         std::vector<FileIdentity>& tools) {
  if (!identity.compiler_hash) return;
  const auto& args = *unit.original_args;
  const auto b_dirs = kestrum_depgraph::assembler::b_dirs(args, cwd);
  auto dirs = ids.driver_dirs.get_or_probe(driver.path(), identity.compiler_hash->to_hex(),
                                           child_env, b_dirs, std::string(cwd));
  if (!dirs || !*dirs) {
    tools.push_back(FileIdentity{driver, std::nullopt, false});
    return;
  }
  const std::vector<std::string_view> programs = compiler_proper(unit.source.path(), args);
  const HelperFiles found = find_helpers(**dirs, programs, HelperSpecs::Read, child_env, cwd);
  std::string search = helper_search_key(driver.path(), child_env, b_dirs, cwd);
  for (std::string_view p : programs) search.append(1, '\0').append(p);
  if (!ids.helper_places.same_as_before(search, found.places)) ids.forget_probes();
  tools.insert(tools.end(), found.places.begin(), found.places.end());
  for (const NormalizedPath& file : found.present) {
    HashedTool hashed = hash_tool(metadata, file);
    if (!hashed.hash) {
      tools.push_back(FileIdentity{file, std::nullopt, false});
      continue;
    }
    context.helpers.emplace_back(file.path(), *hashed.hash);
    tools.push_back(std::move(hashed.identity));
  }
}

// clang-cl searches the directories that "/external:env:NAME" names in NAME, then those of INCLUDE
// and EXTERNAL_INCLUDE, after the /I ones. Each NAME's value is part of the key (INCLUDE and
// EXTERNAL_INCLUDE already are), and every such directory joins the search list, so that a header
// later added to an /I directory in front of it is seen to shadow it.
void add_cl_env_dirs(ctx::CompileContext& context, std::span<const std::string> args,
                     std::string_view cwd, const std::optional<ctx::EnvList>& env) {
  auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    if (env)
      for (const auto& [n, v] : *env)
        if (n == name) found = v;
    return found;
  };
  std::vector<std::string> names;
  for (std::string_view a : args)
    if (a.starts_with("/external:env:") || a.starts_with("-external:env:"))
      names.emplace_back(a.substr(14));
  for (const std::string& name : names) {
    std::string entry{"\0cl-external-env", 16};
    entry += '\0';
    entry += name;
    if (auto v = value_of(name)) {
      entry += '\0';
      entry += *v;
    }
    context.flags.push_back(std::move(entry));
  }
  names.emplace_back("INCLUDE");
  names.emplace_back("EXTERNAL_INCLUDE");
  for (const std::string& name : names) {
    auto v = value_of(name);
    if (!v) continue;
    for (std::size_t at = 0; at <= v->size();) {
      const std::size_t end = std::min(v->find(':', at), v->size());
      const std::string_view dir = v->substr(at, end - at);
      if (!dir.empty()) {
        NormalizedPath p = dir.starts_with('/') ? NormalizedPath(std::string(dir))
                                                : NormalizedPath(std::string(cwd)).join(dir);
        if (std::find(context.system.begin(), context.system.end(), p) == context.system.end())
          context.system.push_back(std::move(p));
      }
      at = end + 1;
    }
  }
}

} // namespace

BuiltContext build_compile_context(kestrum_fscache::CacheSystem& cache, ToolIdentities& ids,
                                   const kestrum_compiler::CompileUnit& unit, std::string_view cwd,
                                   const std::optional<ctx::EnvList>& env) {
  const auto& args = *unit.original_args;
  auto resolved = resolve_compiler(unit.compiler.path(), cwd, env);
  // Unresolvable: the compile will fail to start; the name itself stands in for the path.
  const NormalizedPath compiler_file = resolved ? resolved->file : unit.compiler;
  const bool gnu_style = unit.family == CompilerFamily::Gcc || unit.family == CompilerFamily::Clang;
  CompilerIdentity identity = compiler_identity(
      cache.metadata, ids, unit.compiler, compiler_file, args, cwd, env,
      gnu_style ? Assembler::Probe : Assembler::None, resolved ? &resolved->passed : nullptr);
  if (identity.probe_timed_out) {
    BuiltContext out;
    out.value = CBuilt{};
    out.probe_timed_out = std::move(identity.probe_timed_out);
    return out;
  }
  if (unit.family == CompilerFamily::Rustc) {
    BuiltContext out = build_rustc(ids, unit, cwd, env, compiler_file, std::move(identity));
    if (resolved) out.found_compiler = std::move(resolved->found_along_path);
    return out;
  }

  auto parsed = unit.family == CompilerFamily::Msvc
                    ? kestrum_depgraph::msvc_args::parse_msvc_args(args, cwd)
                    : kestrum_depgraph::args::parse_gnu_args(
                          args, cwd, kestrum_compiler::gnu_driver_for(unit.family));
  CBuilt c;
  c.depfile = parsed.depfile;
  c.deps_requested = parsed.deps_requested;
  c.context = CompileContext::from_parsed_args(std::move(parsed), cwd);
  auto& context = c.context;
  context.source_file = unit.source.path().starts_with('/')
                            ? unit.source
                            : NormalizedPath(std::string(cwd)).join(unit.source.path());
  // Profiles, specs, plugins and the like change the object as a header does.
  const NormalizedPath output = unit.output.path().starts_with('/')
                                    ? unit.output
                                    : NormalizedPath(std::string(cwd)).join(unit.output.path());
  auto is_directory = [](const NormalizedPath& p) {
    auto st = kestrum_fscache::stat_path(p.path());
    return st && S_ISDIR(st->mode);
  };
  if (unit.family == CompilerFamily::Msvc) {
    context.flags.push_back(cl_line_entry(output, args));
    add_cl_env_dirs(context, args, cwd, env);
  }
  for (auto& file : option_input_files(args, cwd, output, unit.family, is_directory))
    if (std::find(context.force_includes.begin(), context.force_includes.end(), file) ==
        context.force_includes.end())
      context.force_includes.push_back(std::move(file));
  BuiltContext out;
  if (unit.family == CompilerFamily::Clang)
    out.refused = add_clang_config(unit, resolved ? &*resolved : nullptr, compiler_file, cwd,
                                   context, identity.tools);
  // The environment the compiler gets, made once for the searches below.
  std::optional<ctx::EnvList> child_env;
  const auto env_of_child = [&]() -> const ctx::EnvList& {
    if (!child_env) child_env = effective_env(env);
    return *child_env;
  };
  if (unit.family == CompilerFamily::Gcc) {
    if (!add_specs_files(ids, compiler_file, identity, args, cwd, env_of_child(), context,
                         identity.tools))
      out.probe_timed_out = probe_timed_out_text(compiler_file.path());
    add_helper_programs(cache.metadata, ids, compiler_file, identity, unit, cwd, env_of_child(),
                        context, identity.tools);
  }
  const auto client_env = env ? std::span<const ctx::EnvVar>(*env) : std::span<const ctx::EnvVar>();
  if (ids.program_forms.of(compiler_file, identity.compiler_hash) == ProgramForm::Other) {
    context.env = ctx::whole_env(env_of_child());
    out.whole_env = true;
  } else {
    context.env = ctx::select_compile_env(client_env, unit.family);
  }
  context.compiler_hash = identity.compiler_hash;
  context.driver_name = std::move(identity.driver_name);
  context.assembler_hash = identity.assembler_hash;
  out.tools = std::move(identity.tools);
  if (resolved) out.found_compiler = std::move(resolved->found_along_path);
  out.gnu_assembler = unit.family == CompilerFamily::Gcc && identity.assembler &&
                      identity.assembler_hash &&
                      is_gnu_assembler(identity.assembler->path(), *identity.assembler_hash);
  out.value = std::move(c);
  return out;
}

std::expected<ContentHash, std::string> hash_file(kestrum_fscache::CacheSystem& cache,
                                                  std::string_view path, std::uint64_t since) {
  const NormalizedPath p(path);
  auto got = cache.lookup_since(p, since);
  if (got) return got->hash;
  return std::unexpected(fmt::format("{}: {}", p, got.error().message()));
}

std::optional<ContentHash> hash_file_via_cache(kestrum_fscache::CacheSystem& cache,
                                               std::string_view path) {
  if (auto got = cache.metadata.lookup(path)) return got->hash;
  if (auto direct = kestrum_hash::hash_file(std::string(path))) return direct->hash;
  return std::nullopt;
}

std::vector<CheckItem>
collect_check_items(const std::optional<std::vector<NormalizedPath>>& includes,
                    std::span<const NormalizedPath> force_includes) {
  std::vector<CheckItem> out;
  out.reserve((includes ? includes->size() : 0) + force_includes.size());
  if (includes)
    for (const auto& p : *includes) out.emplace_back(p, kHeaderHashFail);
  for (const auto& p : force_includes) out.emplace_back(p, kForceIncludeHashFail);
  return out;
}

} // namespace kestrum_daemon::toolchain
