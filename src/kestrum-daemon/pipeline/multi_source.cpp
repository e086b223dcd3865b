#include "kestrum-daemon/pipeline/multi_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/uncached_run.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-daemon/toolchain/assembler_reads.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/pch_guard.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"

namespace kestrum_daemon::pipeline {

using server::bump;
namespace {

using kestrum_compiler::CompilerFamily;
using kestrum_depgraph::context::CompileContext;

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

struct Unit {
  NormalizedPath source;
  NormalizedPath output;
  CompileContext context;
  ContentHash key;
  std::uint64_t context_ns = 0; // building the context, before the check
  std::optional<Served> hit;
  // cwd/<object stem>.d; with one depfile named for the whole line, that file for the last
  // source and none for the others.
  std::optional<NormalizedPath> depfile;
  bool depfile_was_there = false;
  std::optional<ContentHash> source_before; // the source's contents just before the run
};

// The working values of one multi-source line; the units in the line's order of sources.
struct MultiCompile {
  SingleCompile& compile;
  kestrum_compiler::Multi multi;
  CompilerFamily family;
  bool make_style;
  DepfileRequest deps;
  // A line that came through a response file runs as received: its sources cannot be taken out.
  bool as_received;
  std::vector<Unit> units;
  std::vector<BuiltContext> built;

  const NormalizedPath& cwd() const { return compile.request.cwd; }
  // The line whose sources are taken out for the run of the misses.
  const std::vector<std::string>& line() const {
    return as_received ? compile.request.args : *multi.original_args;
  }
  // "-MF" names one depfile for every source: the compiler writes each unit's rule to it in
  // turn, so that it ends holding the last source's rule.
  bool shared_depfile() const {
    return make_style && deps.writes_depfile && deps.depfile_operand.has_value();
  }
  // Unit i's depfile as the compiler writes it: the rule targets are the -MT and -MQ ones, else
  // the object as it names it.
  ClientDepfile depfile_of(std::size_t i) const {
    const bool gcc = family == CompilerFamily::Gcc;
    auto targets = depfile_targets(deps, multi.units[i].output.path(),
                                   gcc ? TargetOrder::Gcc : TargetOrder::AsGiven);
    return ClientDepfile{*units[i].depfile,
                         std::move(targets),
                         deps.phony_targets,
                         deps.user_headers_only,
                         gcc ? DepfileStyle::Gcc : DepfileStyle::Clang,
                         units[i].source};
  }
};

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool exists(const NormalizedPath& p) {
  return exists(p.path());
}

// One unit against the cache, on a pool thread, as a single compile's second fast path and
// dependency check: a fresh fast-path entry, else the graph's check on the current hashes; a hit
// is restored at once, and one that cannot be restored is a miss.
void check_unit(MultiCompile& m, std::size_t i) {
  SingleCompile& compile = m.compile;
  Unit& u = m.units[i];
  auto& state = compile.state;
  auto& graph = *state.dep_graph;
  const auto began = MonoClock::now();
  bump(state.stats.total_compilations);
  u.key = graph.register_context(u.context);
  // The context's build before this call counts in.
  HitPhases phases;
  phases.context = u.context_ns + ns_since(began);
  bool checked = false;
  std::optional<std::string> key;
  if (auto entry = second_fast_path(state, u.key, u.source, compile.run_env, MonoClock::now())) {
    key = std::move(entry->artifact_key);
  } else if (kestrum_depgraph::path_links::links_hold(graph.get_links(u.key).links)) {
    kestrum_depgraph::graph::CurrentHashes hashes;
    if (!hash_known_inputs(state, u.key, u.source, u.context.force_includes, compile.start_clock,
                           hashes, phases))
      return;
    const auto check_start = MonoClock::now();
    check_context_places(state, u.key,
                         context_places_watched(state, u.key, SettledDirs::Wait::Patient));
    const std::uint64_t since = compile.start_clock;
    auto changed = [&state, since](const NormalizedPath& p) {
      return changed_since(state, p, since);
    };
    key = restorable_key(graph.check_unit(u.key, changed, hashes, compile.run_env));
    phases.check = ns_since(check_start);
    checked = true;
  }
  if (key) {
    std::optional<ClientDepfile> depfile;
    if (m.make_style && m.deps.writes_depfile && u.depfile) depfile = m.depfile_of(i);
    u.hit = restore_artifact_now(state, restore_request(state, *key, m.cwd(),
                                                        {u.output, m.cwd(), std::move(depfile)},
                                                        u.key, compile.request.peer));
  }
  if (!u.hit) {
    state.verified_contexts.remove(u.key);
    return;
  }
  // Restoring and bookkeeping are the whole line's here, not this source's.
  count_served(state, compile.session, u.source, 0, *u.hit);
  if (checked) phases.lookup = u.hit->lookup_ns;
  add_hit_phases(state, phases, 0, 0, u.context_ns + ns_since(began));
  state.verified_contexts.insert(u.key,
                                 make_fast_key_entry(*key, MonoClock::now(), compile.start_clock,
                                                     compile.start_armed_by, m.built[i]));
}

// The line with the `kept` sources alone (a flag for each of `source_indices`): the others taken
// out, and with them the language choices after the last kept source, which in the whole line
// name the language of later sources only. Left at the end of a line gcc warns about each.
std::vector<std::string> with_sources_only(const std::vector<std::string>& args,
                                           const std::vector<std::size_t>& source_indices,
                                           const std::vector<bool>& kept, CompilerFamily family) {
  const bool gnu = family == CompilerFamily::Gcc || family == CompilerFamily::Clang;
  const kestrum_compiler::GnuDriver driver = kestrum_compiler::gnu_driver_for(family);
  std::size_t last_kept = 0;
  for (std::size_t k = 0; k < source_indices.size(); ++k)
    if (kept[k]) last_kept = source_indices[k];
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto at = std::find(source_indices.begin(), source_indices.end(), i);
    if (at != source_indices.end()) {
      if (kept[static_cast<std::size_t>(at - source_indices.begin())]) out.push_back(args[i]);
      continue;
    }
    const std::string_view a = args[i];
    const auto option = gnu ? kestrum_compiler::separate_value_option(a, driver) : std::nullopt;
    const std::size_t taken =
        option ? std::min<std::size_t>(option->values, args.size() - i - 1) : 0;
    if (gnu && i > last_kept) {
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

// Each unit's context is the one its own single-source line would have: the line without the
// other sources, so that either line reaches the other's artifact. A reply when the line runs
// uncached.
asio::awaitable<std::optional<Response>> build_unit_contexts(MultiCompile& m) {
  SingleCompile& compile = m.compile;
  auto& state = compile.state;
  const auto& multi = m.multi;
  m.units.resize(multi.units.size());
  m.built = co_await platform::run_blocking([&] {
    std::vector<BuiltContext> out;
    for (std::size_t i = 0; i < multi.units.size(); ++i) {
      const auto context_start = MonoClock::now();
      kestrum_compiler::CompileUnit unit = multi.units[i];
      std::vector<bool> kept(multi.units.size(), false);
      kept[i] = true;
      unit.original_args = std::make_shared<const std::vector<std::string>>(
          with_sources_only(*multi.original_args, multi.source_indices, kept, m.family));
      out.push_back(build_compile_context(state.cache_system, state.tool_identities, unit,
                                          m.cwd().path(), compile.request.env));
      m.units[i].context_ns = ns_since(context_start);
      if (out.back().probe_timed_out) break;
      if (auto* c = std::get_if<CBuilt>(&out.back().value)) {
        kestrum_depgraph::search_list::apply_to(c->context, compile.search);
        if (m.family == CompilerFamily::Gcc || m.family == CompilerFamily::Clang)
          find_force_includes(c->context);
      }
    }
    return out;
  });
  if (const auto& timed_out = m.built.back().probe_timed_out)
    co_return co_await uncached_after_probe_timeout(compile, *timed_out);
  for (const BuiltContext& b : m.built)
    if (b.refused) {
      count_not_kept(compile, NotKept::Refused, *b.refused);
      co_return co_await run_uncached(compile);
    }
  for (std::size_t i = 0; i < m.units.size(); ++i) {
    Unit& u = m.units[i];
    u.source = m.cwd().join(multi.units[i].source.path());
    u.output = m.cwd().join(multi.units[i].output.path());
    u.context = std::get<CBuilt>(m.built[i].value).context;
    u.context.source_file = u.source;
    if (!m.shared_depfile())
      u.depfile = multi_source_depfile(m.cwd(), u.output);
    else if (i + 1 == m.units.size())
      u.depfile = m.cwd().join(*m.deps.depfile_operand);
  }
  if (m.family != CompilerFamily::Gcc) co_return std::nullopt;
  std::optional<std::string> pch = co_await platform::run_blocking([&] {
    std::optional<std::string> found;
    for (const Unit& u : m.units)
      if (!found) found = gcc_precompiled_header(u.context, m.cwd().path());
    return found;
  });
  if (!pch) co_return std::nullopt;
  count_not_kept(compile, NotKept::Refused,
                 fmt::format("{} may stand in for a header its depfile will not name", *pch));
  co_return co_await run_uncached(compile);
}

// Every unit checked at once on the pool; an error reply when a check panicked.
asio::awaitable<std::optional<Response>> check_units(MultiCompile& m) {
  std::vector<platform::BlockingHandle<void>> checks;
  auto& ctx = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  for (std::size_t i = 0; i < m.units.size(); ++i)
    checks.push_back(platform::start_blocking(ctx, [&m, i] { check_unit(m, i); }));
  std::optional<std::string> panicked;
  for (auto& c : checks) {
    try {
      co_await c.join();
    } catch (const platform::JobPanicked& e) {
      if (!panicked) panicked = e.panic_message();
    }
  }
  if (!panicked) co_return std::nullopt;
  co_return Response{Response::Error{fmt::format("cache check task panicked: {}", *panicked)}};
}

// The units the run compiles, and what the hits among the others printed.
struct ToCompile {
  std::string out, err;
  std::vector<std::size_t> misses;
};

// When the compiler runs, some hits run with the misses: every one on a line that runs as
// received; one whose compile printed, so that its messages come where the compiler prints them
// among the others'; the last source of a line naming one depfile, which the run would otherwise
// leave holding another source's rule.
ToCompile sort_units(MultiCompile& m) {
  ToCompile t;
  const bool runs =
      std::any_of(m.units.begin(), m.units.end(), [](const Unit& u) { return !u.hit; });
  for (std::size_t i = 0; i < m.units.size(); ++i) {
    const Unit& u = m.units[i];
    if (!u.hit) {
      m.compile.log(fmt::format("multi-file cache miss: {}", u.source.path()));
      t.misses.push_back(i);
      continue;
    }
    m.compile.state.cache_system.metadata.downgrade(u.output);
    const bool printed = !u.hit->stdout_bytes.view().empty() || !u.hit->stderr_bytes.view().empty();
    const bool writes_shared_depfile = m.shared_depfile() && i + 1 == m.units.size();
    if (runs && (m.as_received || printed || writes_shared_depfile)) {
      t.misses.push_back(i);
      continue;
    }
    t.out.append(u.hit->stdout_bytes.view());
    t.err.append(u.hit->stderr_bytes.view());
  }
  return t;
}

// The compiler's run of the misses, and what was true just before it.
struct MissRun {
  ToolRun run;
  bool daemon_added_md = false;
  std::uint64_t clock_before = 0;
  std::uint64_t armed_before = 0; // the count of watch armings read just before `clock_before`
  std::chrono::system_clock::time_point started;
};

// The line with the sources to compile alone, "-MD" added where the line writes no depfile (and
// read for "-MMD"), run once; a reply when it cannot be run or must run uncached.
asio::awaitable<std::expected<MissRun, Response>> run_misses(MultiCompile& m, const ToCompile& t) {
  SingleCompile& compile = m.compile;
  auto& state = compile.state;
  std::vector<std::string> args = m.line();
  if (!m.as_received) {
    std::vector<bool> kept(m.units.size(), false);
    for (std::size_t i : t.misses) kept[i] = true;
    args = with_sources_only(args, m.multi.source_indices, kept, m.family);
  }
  MissRun ran;
  ran.daemon_added_md = m.make_style && !m.deps.writes_depfile;
  if (ran.daemon_added_md) args.emplace_back("-MD");
  if (m.make_style && m.deps.user_headers_only) {
    auto full = with_full_dependencies(m.deps, std::move(args));
    if (!full) {
      for (std::size_t i : t.misses)
        if (!m.units[i].hit)
          count_not_kept(compile, NotKept::Refused,
                         fmt::format("{}: -MMD inside a response file", m.units[i].source.path()));
      co_return std::unexpected(co_await run_uncached(compile));
    }
    args = std::move(*full);
  }
  // Depfiles are read only when this run wrote them, never a stale one (nor a D source).
  co_await platform::run_blocking([&] {
    for (std::size_t i : t.misses) {
      Unit& u = m.units[i];
      u.depfile_was_there = u.depfile && exists(*u.depfile);
      // The depfile is never a payload's: the compiler writes it in place, as in a plain run.
      (void)artifacts::detach_output(u.output, artifacts::KeepContent::No);
      if (auto h = hash_input(state.cache_system, u.source.path(), compile.start_clock))
        u.source_before = h->hash;
    }
  });
  ran.armed_before = armed_so_far(state);
  ran.clock_before = state.cache_system.current_clock();
  ran.started = file_time_floor();
  platform::ProcessSpec spec =
      for_peer(named_tool_spec(compile.request.compiler.path(), m.built.front().found_compiler,
                               std::move(args), m.cwd().path(), compile.request.env),
               compile.request.peer);
  for (std::size_t i : t.misses) {
    spec.outputs.push_back(m.units[i].output.path());
    if (m.units[i].depfile) spec.outputs.push_back(m.units[i].depfile->path());
  }
  auto run = co_await run_tool(std::move(spec), ToolKind::Compiler);
  if (!run) {
    count_compile_error(compile);
    co_return std::unexpected(compiler_start_failure(run.error()));
  }
  ran.run = std::move(*run);
  co_return ran;
}

// What the compile of a unit read, by the depfile the run wrote, else by the scanner.
struct UnitDeps {
  kestrum_depgraph::scanner::ScanResult scan;
  std::optional<std::vector<std::string>> texts; // as the depfile names them
  bool unrecordable_path = false;
};

UnitDeps unit_dependencies(const MultiCompile& m, std::size_t i, const MissRun& ran) {
  const Unit& u = m.units[i];
  UnitDeps d;
  const bool fresh_depfile = m.make_style && u.depfile && exists(*u.depfile) &&
                             (!u.depfile_was_there || !older_than(*u.depfile, ran.started));
  bool parsed_ok = false;
  if (fresh_depfile) {
    CompilerDepfile read = read_compiler_depfile(*u.depfile, u.source.path(), m.cwd().path());
    d.texts = std::move(read.dependency_texts);
    d.unrecordable_path = read.unrecordable_path;
    auto& parsed = read.scan;
    if (parsed) {
      d.scan = std::move(*parsed);
      parsed_ok = true;
    } else {
      platform::log::warn(kTarget, fmt::format("multi-file depfile parse failed for {}: {}",
                                               u.source.path(), parsed.error().message()));
    }
    if (ran.daemon_added_md) {
      ::unlink(u.depfile->path().c_str());
    } else if (m.deps.user_headers_only && d.texts) {
      // Ran with -MD for the daemon's record: the client's file gets the -MMD form.
      (void)write_client_depfile(m.depfile_of(i), *d.texts, header_system_dirs(u.context), m.cwd(),
                                 m.compile.request.peer);
    }
  }
  if (!parsed_ok)
    d.scan = kestrum_depgraph::scanner::scan_recursive(
        u.source.path(), kestrum_depgraph::scanner::IncludeDirs::of(u.context));
  return d;
}

// A compiled unit: the artifact to store, under its key when it may be stored, and the
// directories to watch.
struct Stored {
  std::optional<ContentHash> key;
  std::string unkept; // why there is no key
  NewArtifact artifact;
  std::vector<NormalizedPath> dirs;
};

// Each miss stored on its own, with empty output streams (on a pool thread). What the run
// printed belongs to the whole line and cannot be told apart by source: after a run that printed
// anything nothing is stored, so no later hit answers with less than the compiler prints.
Stored store_unit(MultiCompile& m, std::size_t i, const MissRun& ran) {
  SingleCompile& compile = m.compile;
  auto& state = compile.state;
  const CompilerFamily family = m.family;
  Unit& u = m.units[i];
  Stored s;
  std::string error;
  auto bytes = read_output(u.output, error);
  const NormalizedPath changed[] = {u.output};
  state.cache_system.apply_changes(changed);
  if (!bytes) {
    s.unkept = fmt::format("failed to read output file {}: {}", u.output.path(), error);
    return s;
  }
  UnitDeps found = unit_dependencies(m, i, ran);
  const auto& scan = found.scan;
  BeforeRun b{u.source_before, ran.clock_before, ran.started};
  b.response_files = &compile.expanded.read;
  InputsAfterRun in = hash_inputs_after_run(state, u.source, scan, u.context.force_includes,
                                            compile.start_clock, b, u.context);
  for (const auto* list : {&in.files, &in.link_entries})
    for (const NormalizedPath& f : *list)
      if (auto parent = kestrum_core::path_util::parent(f.path())) s.dirs.emplace_back(*parent);
  s.dirs.insert(s.dirs.end(), in.observed.probe_dirs.begin(), in.observed.probe_dirs.end());
  const bool printed = !ran.run.stdout_bytes.empty() || !ran.run.stderr_bytes.empty();
  const bool keeps_deps = m.deps.writes_depfile;
  // A cl line's headers come from the scanner alone, which knows none of the compiler's own
  // directories: a header it could not find is one whose edits would go unseen.
  const bool unseen_header = family == CompilerFamily::Msvc && !scan.unresolved_includes.empty();
  // One run assembles every unit: what each unit's assembler read cannot be told apart.
  const auto assembles = [&] {
    return may_hand_assembler_text(state.cache_system, u.source, in.files,
                                   header_system_dirs(u.context), m.line(), compile.start_clock,
                                   family == CompilerFamily::Msvc ? DirectiveRule::DirectiveName
                                                                  : DirectiveRule::AsmStatement);
  };
  const std::string& source = u.source.path();
  if (printed)
    s.unkept = fmt::format("{}: a multi-source run printed messages", source);
  else if (output_depends_on_clock(in.clock_macros, compile.run_env, family))
    s.unkept = fmt::format("{} names a clock macro", source);
  else if (assembles())
    s.unkept = fmt::format("{} may have the assembler read files", source);
  else if (unseen_header)
    s.unkept = fmt::format("{} includes a header the scanner could not find", source);
  else if (found.unrecordable_path)
    s.unkept = fmt::format("the depfile of {} names a path that is not UTF-8", source);
  else if (in.changed_during_run)
    s.unkept = *in.changed_during_run;
  else if (in.compares_files)
    s.unkept = *in.compares_files;
  else if (keeps_deps && !found.texts)
    s.unkept = fmt::format("no dependency list for {}", source);
  if (s.unkept.empty()) {
    s.key = state.dep_graph->update_context(u.key, scan, in.hashes, std::nullopt,
                                            std::move(in.observed));
    if (!s.key) s.unkept = fmt::format("{}: a file the compile read could not be hashed", source);
  }
  auto name = kestrum_core::path_util::file_name(u.output.path());
  s.artifact.outputs.emplace_back(name ? std::string(*name) : std::string(),
                                  platform::SharedBytes::copy_of(*bytes));
  s.artifact.output_paths.push_back(u.output);
  if (keeps_deps) s.artifact.dependencies = std::move(found.texts);
  return s;
}

// The stored units entered as a single compile's misses are, their contexts verified as of the
// run, and the inputs' directories watched.
asio::awaitable<void> keep_stored(MultiCompile& m, const ToCompile& t, std::vector<Stored> stored,
                                  const MissRun& ran) {
  auto& state = m.compile.state;
  std::vector<NormalizedPath> dirs;
  for (std::size_t n = 0; n < stored.size(); ++n) {
    Stored& s = stored[n];
    dirs.insert(dirs.end(), s.dirs.begin(), s.dirs.end());
    const std::size_t i = t.misses[n];
    const Unit& u = m.units[i];
    // A hit compiled again with the misses was counted as the hit it was.
    if (!s.key) {
      if (!u.hit) count_not_kept(m.compile, NotKept::NotStored, s.unkept);
      continue;
    }
    if (u.hit) {
      (void)co_await store_artifact(state, *s.key, std::move(s.artifact));
    } else {
      (void)co_await store_miss(state, m.compile.session, u.source, *s.key, std::move(s.artifact),
                                std::nullopt);
    }
    state.verified_contexts.insert(u.key, make_fast_key_entry(s.key->to_hex(), MonoClock::now(),
                                                              ran.clock_before, ran.armed_before,
                                                              m.built[i]));
  }
  co_await server::watch_directories(state, std::move(dirs));
}

Response multi_reply(int exit_code, const std::string& out, const std::string& err, Cached cached) {
  return compile_reply(exit_code, platform::SharedBytes::copy_of(out),
                       platform::SharedBytes::copy_of(err), cached);
}

} // namespace

NormalizedPath multi_source_depfile(const NormalizedPath& cwd, const NormalizedPath& object) {
  auto stem = kestrum_core::path_util::file_stem(object.path());
  return cwd.join(fmt::format("{}.d", stem ? std::string(*stem) : std::string("out")));
}

asio::awaitable<Response> handle_compile_multi(SingleCompile& compile,
                                               kestrum_compiler::Multi multi) {
  const CompilerFamily family = multi.units.front().family;
  compile.run_env = effective_env(compile.request.env);
  MultiCompile m{compile,
                 std::move(multi),
                 family,
                 family == CompilerFamily::Gcc || family == CompilerFamily::Clang,
                 read_depfile_request(compile.expanded.args),
                 compile.expanded.args != compile.request.args,
                 {},
                 {}};
  if (auto uncached = co_await build_unit_contexts(m)) co_return std::move(*uncached);
  if (auto panicked = co_await check_units(m)) co_return std::move(*panicked);
  ToCompile t = sort_units(m);
  if (t.misses.empty()) co_return multi_reply(0, t.out, t.err, Cached::Yes);
  compile.log(fmt::format("multi-file: compiling {} of {} files", t.misses.size(), m.units.size()));

  auto ran = co_await run_misses(m, t);
  if (!ran) co_return std::move(ran.error());
  t.out += ran->run.stdout_bytes;
  t.err += ran->run.stderr_bytes;
  if (ran->run.exit_code != 0) {
    count_compile_error(compile);
    co_return multi_reply(ran->run.exit_code, t.out, t.err, Cached::No);
  }
  std::vector<Stored> stored = co_await platform::run_blocking([&m, &t, &ran] {
    std::vector<Stored> result;
    for (std::size_t i : t.misses) result.push_back(store_unit(m, i, *ran));
    return result;
  });
  co_await keep_stored(m, t, std::move(stored), *ran);
  co_return multi_reply(0, t.out, t.err, Cached::No);
}

} // namespace kestrum_daemon::pipeline
