#include "kestrum-daemon/pipeline/multi_source.hpp"
#include "kestrum-daemon/pipeline/probe_places.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/pipeline/assembler_reads.hpp"
#include "kestrum-daemon/pipeline/client_depfile.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/pch_guard.hpp"
#include "kestrum-daemon/pipeline/request_fingerprint.hpp"
#include "kestrum-daemon/pipeline/restore.hpp"
#include "kestrum-daemon/pipeline/session_log.hpp"
#include "kestrum-daemon/pipeline/uncached_run.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"

namespace kestrum_daemon::pipeline {

using server::bump;
namespace {

using kestrum_compiler::CompilerFamily;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::graph::CheckVerdict;

constexpr std::string_view kTarget = "kestrum_daemon::server";

struct Unit {
  NormalizedPath source;
  NormalizedPath output;
  CompileContext context;
  ContentHash key;
  std::uint64_t context_ns = 0; // building the context, before the check
  std::optional<Served> hit;
  NormalizedPath depfile; // cwd/<object stem>.d
  bool depfile_was_there = false;
  std::optional<ContentHash> source_before; // the source's contents just before the run
};

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool exists(const NormalizedPath& p) {
  return exists(p.path());
}

// One unit against the cache, on a pool thread: a fresh fast-path entry, else the graph's check
// on the current hashes; a hit is restored at once, and one that cannot be restored is a miss.
void check_unit(SingleCompile& job, Unit& u, std::optional<ClientDepfile> depfile,
                const BuiltContext& base) {
  auto& state = job.state;
  auto& graph = *state.dep_graph;
  const auto began = MonoClock::now();
  bump(state.stats.total_compilations);
  u.key = graph.register_context(u.context);
  // Phases as differences between checkpoints; the context's build before this call counts in.
  HitPhases phases;
  phases.context = u.context_ns + ns_since(began);
  auto checkpoint = MonoClock::now();
  const auto lap = [&checkpoint] {
    const std::uint64_t ns = ns_since(checkpoint);
    checkpoint = MonoClock::now();
    return ns;
  };
  bool checked = false;
  RestoreRequest r;
  r.output = u.output;
  r.sibling_dir = job.request.cwd;
  r.cwd = job.request.cwd;
  r.depfile = std::move(depfile);
  std::optional<std::string> key;
  if (state.watcher_active.load(std::memory_order_acquire))
    if (auto entry = state.verified_contexts.get(u.key);
        entry && fast_key_usable(state, *entry, u.key, u.source, job.run_env, MonoClock::now()))
      key = entry->artifact_key;
  if (!key && kestrum_depgraph::path_links::links_hold(graph.get_links(u.key).links)) {
    kestrum_depgraph::graph::CurrentHashes hashes;
    auto source = hash_input(state.cache_system, u.source.path(), job.start_clock);
    if (!source) return;
    hashes.insert_or_assign(u.source, source->hash);
    phases.source_hash = lap();
    std::vector<NormalizedPath> items =
        graph.get_includes(u.key).value_or(std::vector<NormalizedPath>{});
    items.insert(items.end(), u.context.force_includes.begin(), u.context.force_includes.end());
    for (const NormalizedPath& p : items)
      if (auto h = hash_input(state.cache_system, state.pch_sources, p.path(), job.start_clock))
        hashes.insert_or_assign(p, h->hash);
    phases.include_hash = lap();
    verify_context_places(graph, u.key);
    const std::uint64_t since = job.start_clock;
    auto changed = [&state, since](const NormalizedPath& p) {
      return state.cache_system.changes.changed_since(p, since);
    };
    CheckVerdict v = graph.check_unit(u.key, changed, hashes, job.run_env);
    phases.check = lap();
    checked = true;
    if ((v.kind == CheckVerdict::Kind::Hit || v.kind == CheckVerdict::Kind::SourceChanged) &&
        v.artifact_key)
      key = v.artifact_key->to_hex();
  }
  if (key) {
    r.key = *key;
    if (r.depfile && r.depfile->user_headers_only) {
      r.system_dirs = u.context.system;
      r.system_dirs.insert(r.system_dirs.end(), u.context.after.begin(), u.context.after.end());
    }
    u.hit = restore_artifact_now(state, r);
  }
  if (u.hit) {
    bump(state.stats.cache_hits);
    bump(state.stats.hit_bytes, u.hit->total_size);
    // Restoring and bookkeeping are the whole line's here, not this source's.
    if (checked) phases.lookup = u.hit->lookup_ns;
    add_hit_phases(state, phases, 0, 0, u.context_ns + ns_since(began));
    state.verified_contexts.insert(
        u.key, make_fast_key_entry(*key, MonoClock::now(), job.start_clock, base));
    kestrum_depgraph::record_session_hit(state.sessions, job.session, u.source, 0,
                                         u.hit->total_size);
  } else {
    state.verified_contexts.remove(u.key);
  }
}

// The single-source line of one unit: the other sources taken out, and with them the language
// choices after the unit's source, which in the whole line name the language of later sources
// only. Left at the end of a line of one source gcc warns about each.
std::vector<std::string> without_other_sources(const std::vector<std::string>& args,
                                               const std::vector<std::size_t>& source_indices,
                                               std::size_t keep, CompilerFamily family) {
  const bool gnu = family == CompilerFamily::Gcc || family == CompilerFamily::Clang;
  const kestrum_compiler::GnuDriver driver = kestrum_compiler::gnu_driver_for(family);
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool source =
        std::find(source_indices.begin(), source_indices.end(), i) != source_indices.end();
    if (source) {
      if (i == source_indices[keep]) out.push_back(args[i]);
      continue;
    }
    const std::string_view a = args[i];
    const auto option = gnu ? kestrum_compiler::separate_value_option(a, driver) : std::nullopt;
    const std::size_t taken =
        option ? std::min<std::size_t>(option->values, args.size() - i - 1) : 0;
    if (gnu && i > source_indices[keep]) {
      const auto joined =
          a.starts_with("--") ? kestrum_compiler::joined_value_option(a, driver) : std::nullopt;
      const bool language = (option && option->canonical == "-x") ||
                            (joined && joined->canonical == "-x") ||
                            (a.starts_with("-x") && a.size() > 2);
      if (language) {
        i += taken;
        continue;
      }
    }
    for (std::size_t k = 0; k <= taken; ++k) out.push_back(args[i + k]);
    i += taken;
  }
  return out;
}

bool older_than(const NormalizedPath& path, std::chrono::system_clock::time_point t) {
  auto mtime = modification_time(path);
  return mtime && *mtime < t;
}

Response reply(int exit_code, std::string out, std::string err, bool cached) {
  Response::CompileResult r;
  r.exit_code = exit_code;
  r.stdout_bytes = platform::SharedBytes::copy_of(out);
  r.stderr_bytes = platform::SharedBytes::copy_of(err);
  r.cached = cached;
  return Response{std::move(r)};
}

} // namespace

NormalizedPath multi_source_depfile(const NormalizedPath& cwd, const NormalizedPath& object) {
  auto stem = kestrum_core::path_util::file_stem(object.path());
  return cwd.join(fmt::format("{}.d", stem ? std::string(*stem) : std::string("out")));
}

asio::awaitable<Response> handle_compile_multi(SingleCompile& job, kestrum_compiler::Multi multi) {
  auto& state = job.state;
  const NormalizedPath& cwd = job.request.cwd;
  const CompilerFamily family = multi.units.front().family;
  const bool make_style = family == CompilerFamily::Gcc || family == CompilerFamily::Clang;
  const DepfileRequest deps = read_depfile_request(job.expanded.args);
  job.run_env = effective_env(job.request.env);
  // A line that came through a response file runs as received: its sources cannot be taken out.
  const bool as_received = job.expanded.args != job.request.args;

  // Each unit's context is the one its own single-source line would have: the line without the
  // other sources, so that either line reaches the other's artifact.
  std::vector<Unit> units(multi.units.size());
  std::vector<BuiltContext> built = co_await platform::run_blocking([&] {
    std::vector<BuiltContext> out;
    for (std::size_t i = 0; i < multi.units.size(); ++i) {
      const auto context_start = MonoClock::now();
      kestrum_compiler::CompileUnit unit = multi.units[i];
      unit.original_args = std::make_shared<const std::vector<std::string>>(
          without_other_sources(*multi.original_args, multi.source_indices, i, family));
      out.push_back(build_compile_context(state.cache_system, state.tool_identities, unit,
                                          cwd.path(), job.system_dirs, job.request.env));
      units[i].context_ns = ns_since(context_start);
      if (out.back().probe_timed_out) break;
      if (auto* c = std::get_if<CBuilt>(&out.back().value))
        kestrum_depgraph::search_list::apply_to(c->context, job.search);
    }
    return out;
  });
  if (built.back().probe_timed_out) {
    // A probe killed because the request was cancelled is no fault of the compiler's.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none)
      platform::log::warn(kTarget,
                          fmt::format("{}: compiling uncached", *built.back().probe_timed_out));
    job.log(fmt::format("cache key error: {}, falling back to direct compile",
                        *built.back().probe_timed_out));
    co_return co_await run_direct_compile(state, job.request.compiler, job.request.args, cwd,
                                          job.session, job.request.env);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    Unit& u = units[i];
    u.source = cwd.join(multi.units[i].source.path());
    u.output = cwd.join(multi.units[i].output.path());
    u.context = std::get<CBuilt>(built[i].value).context;
    u.context.source_file = u.source;
    u.depfile = multi_source_depfile(cwd, u.output);
  }
  if (family == CompilerFamily::Gcc) {
    std::optional<std::string> pch = co_await platform::run_blocking([&] {
      std::optional<std::string> found;
      for (const Unit& u : units)
        if (!found) found = gcc_precompiled_header(u.context, cwd.path());
      return found;
    });
    if (pch) {
      job.log(fmt::format("non-cacheable: {} may stand in for a header its depfile will not name",
                          *pch));
      co_return co_await run_direct_compile(state, job.request.compiler, job.request.args, cwd,
                                            job.session, job.request.env);
    }
  }

  // The rule targets the compiler writes into unit i's depfile: the -MT and -MQ ones, else the
  // object as it names it.
  const auto targets_of = [&](std::size_t i) {
    return depfile_targets(deps, multi.units[i].output.path(),
                           family == CompilerFamily::Gcc ? TargetOrder::MtFirst
                                                         : TargetOrder::AsGiven);
  };

  // Every unit checked at once on the pool.
  std::vector<platform::BlockingHandle<void>> checks;
  auto& ctx = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::optional<ClientDepfile> depfile;
    if (make_style && deps.writes_depfile && !deps.depfile_operand) {
      depfile = ClientDepfile{units[i].depfile, targets_of(i), deps.phony_targets,
                              deps.user_headers_only};
    }
    checks.push_back(platform::start_blocking(
        ctx, [&job, &u = units[i], depfile, &b = built[i]] { check_unit(job, u, depfile, b); }));
  }
  std::optional<std::string> panicked;
  for (auto& c : checks) {
    try {
      co_await c.join();
    } catch (const platform::JobPanicked& e) {
      if (!panicked) panicked = e.panic_message();
    }
  }
  if (panicked)
    co_return Response{Response::Error{fmt::format("cache check task panicked: {}", *panicked)}};

  std::string out, err;
  std::vector<std::size_t> misses;
  std::vector<std::size_t> hit_positions;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].hit) {
      out.append(units[i].hit->stdout_bytes.view());
      err.append(units[i].hit->stderr_bytes.view());
      state.cache_system.metadata.downgrade(units[i].output);
      hit_positions.push_back(multi.source_indices[i]);
    } else {
      job.log(fmt::format("multi-file cache miss: {}", units[i].source.path()));
      misses.push_back(i);
    }
  }
  if (misses.empty()) co_return reply(0, std::move(out), std::move(err), true);
  if (as_received) {
    // Every source is compiled and stored, the hits among them.
    misses.clear();
    for (std::size_t i = 0; i < units.size(); ++i) misses.push_back(i);
    hit_positions.clear();
  }
  job.log(fmt::format("multi-file: compiling {} of {} files", misses.size(), units.size()));

  std::vector<std::string> args;
  const std::vector<std::string>& line = as_received ? job.request.args : *multi.original_args;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (std::find(hit_positions.begin(), hit_positions.end(), i) == hit_positions.end())
      args.push_back(line[i]);
  const bool daemon_added_md = make_style && !deps.writes_depfile;
  if (daemon_added_md) args.emplace_back("-MD");
  if (make_style && deps.user_headers_only) {
    auto full = with_full_dependencies(deps, std::move(args));
    if (!full) {
      job.log("non-cacheable: -MMD inside a response file");
      co_return co_await run_direct_compile(state, job.request.compiler, job.request.args, cwd,
                                            job.session, job.request.env);
    }
    args = std::move(*full);
  }
  // Depfiles are read only when this run wrote them, never a stale one (nor a D source).
  co_await platform::run_blocking([&] {
    for (std::size_t i : misses) {
      Unit& u = units[i];
      u.depfile_was_there = exists(u.depfile);
      (void)detach_output(u.output, KeepContent::No);
      if (!deps.depfile_operand) (void)detach_output(u.depfile, KeepContent::No);
      if (auto h = hash_input(state.cache_system, u.source.path(), job.start_clock))
        u.source_before = h->hash;
    }
  });
  const std::uint64_t clock_before = state.cache_system.current_clock();
  const auto started = file_time_floor();
  platform::ProcessSpec spec =
      tool_spec(job.request.compiler.path(), std::move(args), cwd.path(), job.request.env);
  auto run = co_await run_tool(std::move(spec), ToolKind::Compiler);
  if (!run) co_return compiler_start_failure(run.error());
  out += run->stdout_bytes;
  err += run->stderr_bytes;
  if (run->exit_code != 0) {
    bump(state.stats.compile_errors);
    state.sessions.update(job.session, [](kestrum_depgraph::Session& s) {
      if (s.stats) ++s.stats->errors;
    });
    co_return reply(run->exit_code, std::move(out), std::move(err), false);
  }

  // Each miss stored on its own, with empty output streams. What the run printed belongs to the
  // whole line and cannot be told apart by source: after a run that printed anything nothing is
  // stored, so no later hit answers with less than the compiler prints.
  const bool printed = !run->stdout_bytes.empty() || !run->stderr_bytes.empty();
  if (printed) job.log("[DIAG] not stored: a multi-source run printed messages");
  struct Stored {
    std::optional<ContentHash> key;
    NewArtifact artifact;
    std::vector<NormalizedPath> dirs;
  };
  std::vector<Stored> stored = co_await platform::run_blocking([&] {
    std::vector<Stored> result;
    for (std::size_t i : misses) {
      Unit& u = units[i];
      Stored s;
      std::string error;
      auto bytes = read_output(u.output, error);
      const NormalizedPath changed[] = {u.output};
      state.cache_system.apply_changes(changed);
      if (!bytes) {
        result.push_back(std::move(s));
        continue;
      }
      kestrum_depgraph::scanner::ScanResult scan;
      std::optional<std::vector<std::string>> texts;
      const bool fresh_depfile = make_style && exists(u.depfile) &&
                                 (!u.depfile_was_there || !older_than(u.depfile, started));
      bool parsed_ok = false;
      bool unrecordable_path = false;
      if (fresh_depfile) {
        CompilerDepfile read = read_compiler_depfile(u.depfile, u.source.path(), cwd.path());
        texts = std::move(read.dependency_texts);
        unrecordable_path = read.unrecordable_path;
        auto& parsed = read.scan;
        if (parsed) {
          scan = std::move(*parsed);
          parsed_ok = true;
        } else {
          platform::log::warn(kTarget, fmt::format("multi-file depfile parse failed for {}: {}",
                                                   u.source.path(), parsed.error().message()));
        }
        if (daemon_added_md) {
          ::unlink(u.depfile.path().c_str());
        } else if (deps.user_headers_only && texts) {
          // Ran with -MD for the daemon's record: the client's file gets the -MMD form.
          std::vector<NormalizedPath> system = u.context.system;
          system.insert(system.end(), u.context.after.begin(), u.context.after.end());
          (void)write_client_depfile(
              ClientDepfile{u.depfile, targets_of(i), deps.phony_targets, deps.user_headers_only},
              *texts, system, cwd);
        }
      }
      if (!parsed_ok)
        scan = kestrum_depgraph::scanner::scan_recursive(
            u.source.path(), kestrum_depgraph::scanner::IncludeDirs::of(u.context));
      BeforeRun b{u.source_before, clock_before, started};
      b.response_files = &job.expanded.read;
      InputsAfterRun in = hash_inputs_after_run(state, u.source, scan, u.context.force_includes,
                                                job.start_clock, b, u.context);
      for (const auto* list : {&in.files, &in.link_entries})
        for (const NormalizedPath& f : *list)
          if (auto parent = kestrum_core::path_util::parent(f.path())) s.dirs.emplace_back(*parent);
      s.dirs.insert(s.dirs.end(), in.observed.probe_dirs.begin(), in.observed.probe_dirs.end());
      const bool keeps_deps = deps.writes_depfile;
      // A cl line's headers come from the scanner alone, which knows none of the compiler's own
      // directories: a header it could not find is one whose edits would go unseen.
      const bool unseen_header =
          family == CompilerFamily::Msvc && !scan.unresolved_includes.empty();
      const bool clocked = output_depends_on_clock(in.clock_macros, job.run_env, family);
      if (clocked) job.log(fmt::format("[DIAG] not stored: {} names a clock macro", u.source.path()));
      // One run assembles every unit: what each unit's assembler read cannot be told apart.
      std::vector<NormalizedPath> system = u.context.system;
      system.insert(system.end(), u.context.after.begin(), u.context.after.end());
      const bool assembles = may_hand_assembler_text(
          state.cache_system, u.source, in.files, system, line, job.start_clock,
          family == CompilerFamily::Msvc ? DirectiveRule::DirectiveName
                                         : DirectiveRule::AsmStatement);
      if (assembles)
        job.log(fmt::format("[DIAG] not stored: {} may have the assembler read files",
                            u.source.path()));
      if (unrecordable_path)
        job.log(fmt::format("[DIAG] not stored: the depfile of {} names a path that is not UTF-8",
                            u.source.path()));
      if (!printed && !clocked && !assembles && !unseen_header && !unrecordable_path &&
          !in.changed_during_run && !(keeps_deps && !texts))
        s.key = state.dep_graph->update_context(u.key, scan, in.hashes, std::nullopt,
                                                std::move(in.observed));
      auto name = kestrum_core::path_util::file_name(u.output.path());
      s.artifact.outputs.emplace_back(name ? std::string(*name) : std::string(),
                                      platform::SharedBytes::copy_of(*bytes));
      s.artifact.output_paths.push_back(u.output);
      if (keeps_deps) s.artifact.dependencies = std::move(texts);
      result.push_back(std::move(s));
    }
    return result;
  });
  std::vector<NormalizedPath> dirs;
  for (std::size_t n = 0; n < stored.size(); ++n) {
    Stored& s = stored[n];
    dirs.insert(dirs.end(), s.dirs.begin(), s.dirs.end());
    if (!s.key) continue;
    Unit& u = units[misses[n]];
    const std::string key_text = s.key->to_hex();
    const std::uint64_t total = co_await store_artifact(state, *s.key, std::move(s.artifact));
    state.verified_contexts.insert(
        u.key, make_fast_key_entry(key_text, MonoClock::now(), clock_before, built[misses[n]]));
    bump(state.stats.cache_misses);
    bump(state.stats.miss_bytes, total);
    kestrum_depgraph::record_session_miss(state.sessions, job.session, u.source, total);
  }
  co_await server::watch_directories(state, std::move(dirs));
  co_return reply(0, std::move(out), std::move(err), false);
}

} // namespace kestrum_daemon::pipeline
