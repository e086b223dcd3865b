#include "kestrum-daemon/pipeline/compile_handler.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum-compiler/clang_config.hpp"
#include "kestrum-compiler/response_file.hpp"
#include "kestrum-compiler/stdin_line.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/pipeline/compile_restore.hpp"
#include "kestrum-daemon/pipeline/multi_source.hpp"
#include "kestrum-daemon/pipeline/pch_memory.hpp"
#include "kestrum-daemon/pipeline/uncached_run.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/compile_system_includes.hpp"
#include "kestrum-daemon/toolchain/pch_guard.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-daemon/toolchain/response_files.hpp"
#include "kestrum-daemon/toolchain/rustc_crates.hpp"
#include "kestrum-daemon/toolchain/rustc_outputs.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using server::bump;
namespace {

using kestrum_compiler::CompilerFamily;

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

Response error_reply(std::string message) {
  return Response{Response::Error{std::move(message)}};
}

bool needs_expansion(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a.size() >= 2 && a.front() == '@'; });
}

// Only GCC- and Clang-style drivers have built-in include directories to discover.
bool discovers_system_dirs(CompilerFamily family) {
  return family == CompilerFamily::Gcc || family == CompilerFamily::Clang;
}

// Counted as a line that cannot be cached, then run as the client asked.
asio::awaitable<Response> not_cacheable(SingleCompile& compile, std::string_view reason) {
  count_not_kept(compile, NotKept::Refused, reason);
  co_return co_await run_uncached(compile);
}

// A path the compile writes that holds something other than a regular file (a device such as
// /dev/null, a FIFO): a hit would put a regular file in its place.
std::optional<std::string> special_output(const SingleCompile& compile) {
  std::vector<NormalizedPath> written{compile.output};
  if (auto d = client_depfile(compile.deps, compile.unit.family, compile.request.cwd,
                              compile.output, compile.unit.output.path(), compile.source))
    written.push_back(d->path);
  for (const NormalizedPath& p : written)
    if (special_file(p)) return fmt::format("{} is not a regular file", p.path());
  return std::nullopt;
}

// cl and clang in its cl mode read options from these variables before and after the line's own,
// which the classification never sees.
std::optional<std::string> cl_environment_options(const EnvList& env) {
  for (const auto& [name, value] : env)
    if ((name == "CL" || name == "_CL_") && !value.empty()) return name;
  return std::nullopt;
}

asio::awaitable<void> expand_arguments(SingleCompile& compile) {
  const auto syntax = kestrum_compiler::response_file::syntax_for(
      kestrum_compiler::detect_family(compile.request.compiler.path()));
  if (!needs_expansion(compile.request.args)) {
    compile.expanded.args = compile.request.args;
    co_return;
  }
  compile.expanded = co_await platform::run_blocking([&compile, syntax] {
    return expand_args_cached(compile.state.response_file_cache, compile.state.cache_system,
                              compile.request.args, compile.request.cwd.path(), syntax);
  });
}

// The context built and registered; the key and the line's dependency options kept, every
// precompiled header a gcc compile may take among its inputs. Returns why one cannot be, if so.
asio::awaitable<std::optional<std::string>> build_context(SingleCompile& compile) {
  const auto context_start = MonoClock::now();
  std::optional<std::string> pch;
  compile.built = co_await platform::run_blocking([&compile, &pch] {
    BuiltContext built =
        build_compile_context(compile.state.cache_system, compile.state.tool_identities,
                              compile.unit, compile.request.cwd.path(), compile.request.env);
    if (auto* c = std::get_if<CBuilt>(&built.value)) {
      kestrum_depgraph::search_list::apply_to(c->context, compile.search);
      if (discovers_system_dirs(compile.unit.family)) find_force_includes(c->context);
    }
    // gcc never takes a precompiled header while it writes one.
    const bool makes_pch = compile.unit.kind == kestrum_compiler::SourceKind::Header;
    if (auto* c = std::get_if<CBuilt>(&built.value);
        c && compile.unit.family == CompilerFamily::Gcc && !makes_pch) {
      WatchedGchMemory memory(compile.state);
      pch = key_precompiled_headers(
          c->context, gcc_precompiled_headers(c->context, compile.request.cwd.path(), &memory));
    } else if (c && compile.unit.family == CompilerFamily::Clang && !makes_pch) {
      pch = key_precompiled_headers(
          c->context, clang_precompiled_headers(c->context, compile.request.cwd.path()));
    }
    return built;
  });
  if (compile.built.probe_timed_out) co_return std::nullopt;
  auto& graph = *compile.state.dep_graph;
  if (auto* rust = std::get_if<RustcBuilt>(&compile.built.value)) {
    compile.context_key = rust->rustc->context_key();
    graph.register_with_key(compile.context_key, rust->plain,
                            kestrum_depgraph::graph::ContextKind::Rustc);
  } else {
    compile.context_key = graph.register_context(std::get<CBuilt>(compile.built.value).context);
  }
  // On a cl line "-MD" picks the runtime library; no depfile options exist there.
  if (compile.unit.family != CompilerFamily::Msvc)
    compile.deps = read_depfile_request(compile.expanded.args);
  compile.phases.context = ns_since(context_start);
  co_return pch;
}

} // namespace

asio::awaitable<Response> uncached_after_probe_timeout(const SingleCompile& compile,
                                                       const std::string& reason) {
  // A probe killed because the request was cancelled is no fault of the compiler's.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled == asio::cancellation_type::none)
    platform::log::warn(kTarget, fmt::format("{}: compiling uncached", reason));
  count_not_kept(compile, NotKept::KeyError, reason);
  co_return co_await run_uncached(compile);
}

asio::awaitable<Response> handle_compile(server::ServerState& state, CompileRequest request) {
  // Entry checks.
  const auto start = MonoClock::now();
  const std::optional<SessionId> session = SessionId::from_str(request.session_id);
  if (!session) co_return error_reply(fmt::format("invalid session ID: {}", request.session_id));
  SingleCompile compile{state, request, *session, start};
  co_await expand_arguments(compile);
  if (kestrum_compiler::stdin_line::reads_standard_input(compile.expanded.args))
    co_return error_reply(std::string(kestrum_compiler::stdin_line::kNotRunHere));
  compile.run_env = effective_env(request.env);
  compile.fingerprint = request_fingerprint(request.compiler.path(), compile.expanded.args,
                                            request.cwd.path(), request.env);

  // First fast path.
  if (state.watcher_active.load(std::memory_order_acquire))
    if (auto fast = co_await serve_first_fast_path(compile)) co_return std::move(*fast);

  // Session.
  compile.start_armed_by = armed_so_far(state);
  compile.start_clock = state.cache_system.current_clock();
  bump(state.stats.total_compilations);
  if (!state.sessions.exists(compile.session))
    co_return error_reply(fmt::format("unknown session: {}", request.session_id));

  state.sessions.touch(compile.session);

  // Classification.
  const CompilerFamily family =
      kestrum_compiler::line_family(request.compiler.path(), compile.expanded.args);
  const auto parse_start = MonoClock::now();
  const std::string compiler_text =
      platform::is_valid_utf8(request.compiler.path()) ? request.compiler.path() : std::string();
  kestrum_compiler::ParsedInvocation parsed =
      kestrum_compiler::parse_invocation(compiler_text, compile.expanded.args);
  compile.phases.parse = ns_since(parse_start);
  if (!parsed) co_return co_await not_cacheable(compile, parsed.error().reason);
  if (!compile.expanded.failures.empty())
    co_return co_await not_cacheable(compile, compile.expanded.failures.front());
  if (family == CompilerFamily::Msvc)
    if (auto added = cl_environment_options(compile.run_env))
      co_return co_await not_cacheable(
          compile, fmt::format("{} in the environment adds options to the line", *added));
  // The driver edits its line by this variable's commands, which the classification never sees:
  // only added plain flags (held in the key with the variable) are kept.
  if (family == CompilerFamily::Clang)
    for (const auto& [name, value] : compile.run_env)
      if (name == "CCC_OVERRIDE_OPTIONS")
        if (auto edit = kestrum_compiler::clang_override_unplain_edit(value))
          co_return co_await not_cacheable(
              compile, fmt::format("CCC_OVERRIDE_OPTIONS edits the line by {}", *edit));
  if (family == CompilerFamily::Gcc || family == CompilerFamily::Clang)
    if (auto hidden = hidden_dependency_output(compile.expanded.args, compile.run_env))
      co_return co_await not_cacheable(
          compile, fmt::format("{} asks for output a hit would not write", *hidden));
  // The search list from the driver, and its system directories watched.
  if (discovers_system_dirs(family)) {
    const auto* multi = std::get_if<kestrum_compiler::Multi>(&*parsed);
    const auto& first =
        multi ? multi->units.front() : std::get<kestrum_compiler::Single>(*parsed).unit;
    auto list = co_await state.system_include_dirs.get(
        search_probe(request.compiler.path(), compile.expanded.args, first.source.path(),
                     request.cwd, request.env, state.instance_depfile_dir.join("search")));
    if (!list) {
      count_not_kept(compile, NotKept::KeyError, list.error().message());
      co_return co_await run_uncached(compile);
    }
    compile.search = std::move(*list);
    compile.system_dirs = compile.search.system;
    // The folders it names that do not exist are watched from the nearest existing folder above:
    // the precompiled-header guard's memory vouches for their absence so.
    std::vector<NormalizedPath> watch = compile.system_dirs;
    watch.insert(watch.end(), compile.search.absent.begin(), compile.search.absent.end());
    co_await server::watch_directories(state, std::move(watch), server::Missing::WatchNearestAbove);
  }
  if (auto* multi = std::get_if<kestrum_compiler::Multi>(&*parsed)) {
    co_return co_await handle_compile_multi(compile, std::move(*multi));
  }
  if (family == CompilerFamily::Rustc && !asks_for_dep_info(compile.expanded.args))
    co_return co_await not_cacheable(compile, "a rustc line that emits no dep-info");
  compile.unit = std::move(std::get<kestrum_compiler::Single>(*parsed).unit);
  compile.source = request.cwd.join(compile.unit.source.path());
  compile.output = request.cwd.join(compile.unit.output.path());

  // Context, then the second fast path.
  if (auto pch = co_await build_context(compile)) co_return co_await not_cacheable(compile, *pch);
  if (compile.built.probe_timed_out)
    co_return co_await uncached_after_probe_timeout(compile, *compile.built.probe_timed_out);
  if (compile.built.refused) co_return co_await not_cacheable(compile, *compile.built.refused);
  if (auto special = special_output(compile)) co_return co_await not_cacheable(compile, *special);
  if (state.watcher_active.load(std::memory_order_acquire))
    if (auto fast = co_await serve_second_fast_path(compile)) co_return std::move(*fast);

  // The crates rustc would take from its "-L" directories, then the dependency check, then the
  // hit path or the miss path.
  if (const auto* rust = std::get_if<RustcBuilt>(&compile.built.value);
      rust && !crate_search_dirs(*rust->args).empty()) {
    auto changed =
        co_await platform::run_blocking([&compile] { return crate_candidates_changed(compile); });
    if (changed) {
      compile.verdict = kestrum_depgraph::graph::CheckVerdict{
          kestrum_depgraph::graph::CheckVerdict::Kind::HeadersChanged, std::nullopt, {}, *changed};
      co_return co_await miss_path(compile);
    }
  }
  if (auto fallback = co_await dependency_check(compile)) co_return std::move(*fallback);
  if (auto hit = co_await hit_path(compile)) co_return std::move(*hit);
  co_return co_await miss_path(compile);
}

} // namespace kestrum_daemon::pipeline
