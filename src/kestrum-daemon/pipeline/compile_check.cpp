// The compile request's fast paths, dependency check and hit path.

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/uncached_run.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-daemon/toolchain/rustc_outputs.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>

namespace kestrum_daemon::pipeline {

using server::bump;
namespace {

using kestrum_depgraph::graph::CheckVerdict;

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";

std::string short_hex(const ContentHash& key) {
  return key.to_hex().substr(0, 8);
}

// A path without a parent stands for itself, so the caller still has a place to watch.
NormalizedPath parent_of(const NormalizedPath& p) {
  auto parent = kestrum_core::path_util::parent(p.path());
  return parent ? NormalizedPath(*parent) : p;
}

// The exit code is the stored one; the reply is marked cached whatever that code is.
Response reply_of(const Served& served) {
  return compile_reply(served.exit_code, served.stdout_bytes, served.stderr_bytes, Cached::Yes);
}

// Source, includes and force includes of the context, the symbolic links on their paths and
// the files those led to: what a hit's fast paths rest on.
std::vector<NormalizedPath> tracked_inputs(const SingleCompile& compile) {
  std::vector<NormalizedPath> list{compile.source};
  // A context without a known include list adds nothing here. The list is not freed of duplicates:
  // a force include that is also among the includes appears twice.
  if (auto includes = compile.state.dep_graph->get_includes(compile.context_key))
    list.insert(list.end(), includes->begin(), includes->end());
  const auto& forced = compile.context().force_includes;
  list.insert(list.end(), forced.begin(), forced.end());
  const auto links = compile.state.dep_graph->get_links(compile.context_key);
  for (const auto& l : links.links) list.push_back(l.path);
  for (const auto& f : links.files) list.push_back(f.resolved);
  return list;
}

// After a full-check hit the context's files are tracked and their directories watched, so the
// next request of this context can be answered by a fast path (also after a restart).
asio::awaitable<void> track_after_hit(server::ServerState& state, std::vector<NormalizedPath> files,
                                      std::vector<NormalizedPath> dirs) {
  // Both lists belong to this coroutine, because it runs beside the reply and can outlive the
  // compile it came from. Only the state is held by reference and has to outlive it.
  state.cache_system.register_tracked(files);
  for (const NormalizedPath& f : files) {
    NormalizedPath dir = parent_of(f);
    // Adds each parent directory once: with /inc already in dirs, the files /src/a.c, /src/b.h and
    // /inc/c.h add only /src.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  co_await server::watch_directories(state, std::move(dirs));
}

} // namespace

const kestrum_depgraph::context::CompileContext& SingleCompile::context() const {
  if (auto* rust = std::get_if<RustcBuilt>(&built.value)) return rust->plain;
  // std::get throws for anything but a CBuilt, so a further alternative in the variant would need
  // its own branch above.
  return std::get<CBuilt>(built.value).context;
}

void SingleCompile::log(std::string_view line) const {
  write_session_log(state.sessions, session, line);
}

// The given time must not lie ahead of now: a negative difference would wrap to a huge unsigned
// count.
std::uint64_t ns_since(MonoClock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - from).count());
}

std::uint64_t SingleCompile::elapsed_ns() const {
  return ns_since(start);
}

// The directories searched after the system ones count as system directories too, and follow them
// in the list.
std::vector<NormalizedPath>
header_system_dirs(const kestrum_depgraph::context::CompileContext& context) {
  std::vector<NormalizedPath> out = context.system;
  out.insert(out.end(), context.after.begin(), context.after.end());
  return out;
}

// Gathers what restore_artifact needs. The context key serves only to find the system directories,
// and these are read only for a depfile that leaves system headers out, so other restores spare
// the access to the graph.
RestoreRequest restore_request(const server::ServerState& state, std::string key,
                               const NormalizedPath& cwd, RestorePlace place,
                               const ContentHash& context_key, const kestrum_protocol::Peer& peer) {
  RestoreRequest r;
  r.peer = peer;
  r.key = std::move(key);
  r.output = std::move(place.output);
  r.sibling_dir = std::move(place.sibling_dir);
  r.cwd = cwd;
  r.depfile = std::move(place.depfile);
  if (r.depfile && r.depfile->user_headers_only) {
    // The callback returns a copy, so nothing refers to the graph's entry once the read is over. A
    // context the graph does not know leaves the list empty.
    auto dirs = state.dep_graph->contexts().read(
        context_key, [](const kestrum_depgraph::graph::ContextEntry& e) {
          return header_system_dirs(e.context);
        });
    r.system_dirs = dirs.value_or(std::vector<NormalizedPath>{});
  }
  return r;
}

// Says where a hit's files go once the line is classified. For rustc the siblings belong in its
// output directory and no depfile is asked for; for the other families they belong in the working
// directory, and the depfile follows the client's own options.
RestorePlace restore_place(const SingleCompile& compile) {
  const NormalizedPath& cwd = compile.request.cwd;
  if (auto* rust = std::get_if<RustcBuilt>(&compile.built.value))
    return {compile.output, rustc_layout(*rust->args, cwd).out_dir, std::nullopt};
  return {compile.output, cwd,
          client_depfile(compile.deps, compile.unit.family, cwd, compile.output,
                         compile.unit.output.path(), compile.source)};
}

// The source has to be hashable: if not, the error is returned before anything is put into hashes.
// An include that cannot be hashed is no failure of the call; it is returned in the list and stays
// out of hashes. With three includes of which one was deleted, hashes gains the source and two
// includes, and the list holds one entry with its error.
std::expected<std::vector<UnhashedInput>, std::string>
hash_known_inputs(server::ServerState& state, const ContentHash& context_key,
                  const NormalizedPath& source, const std::vector<NormalizedPath>& force_includes,
                  std::uint64_t since, kestrum_depgraph::graph::CurrentHashes& hashes,
                  HitPhases& phases, InputStamps* stamps) {
  // Stamps are kept only for a caller that passed a map, and only for hashes that came with one.
  const auto keep_stamp = [stamps](const NormalizedPath& p, const kestrum_fscache::HashAtClock& h) {
    if (stamps && h.stamp) stamps->insert_or_assign(p, *h.stamp);
  };
  const auto hash_start = MonoClock::now();
  auto source_hash = hash_input(state.cache_system, source.path(), since);
  if (!source_hash) return std::unexpected(std::move(source_hash.error()));
  hashes.insert_or_assign(source, source_hash->hash);
  keep_stamp(source, *source_hash);
  phases.source_hash = ns_since(hash_start);
  const auto include_start = MonoClock::now();
  const std::vector<CheckItem> items =
      collect_check_items(state.dep_graph->get_includes(context_key), force_includes);
  // Hashed inline: a hop to a pool costs more than the stats of a typical include list.
  std::vector<UnhashedInput> unhashed;
  for (const auto& [path, label] : items) {
    auto h = hash_input(state.cache_system, state.pch_sources, path.path(), since);
    if (h) {
      hashes.insert_or_assign(path, h->hash);
      keep_stamp(path, *h);
    } else
      unhashed.push_back(UnhashedInput{path, label, std::move(h.error())});
  }
  phases.include_hash = ns_since(include_start);
  return unhashed;
}

// The order matters: places that are not watched lose their mark first, so that the verification
// after it does not rest on an earlier check, as a change there may have raised no event.
void check_context_places(server::ServerState& state, const ContentHash& context_key,
                          bool watched) {
  if (!watched) state.dep_graph->mark_places_unchecked(context_key);
  verify_context_places(state, context_key);
}

bool changed_since(const server::ServerState& state, const NormalizedPath& path,
                   std::uint64_t since) {
  return state.cache_system.changes.changed_since(path, since);
}

// A changed source does not rule out a hit, because the verdict may still name an artifact. Either
// kind without a key gives nullopt, which makes hit_path leave the request unanswered.
std::optional<std::string> restorable_key(const CheckVerdict& verdict) {
  using Kind = CheckVerdict::Kind;
  if (verdict.kind != Kind::Hit && verdict.kind != Kind::SourceChanged) return std::nullopt;
  if (!verdict.artifact_key) return std::nullopt;
  return verdict.artifact_key->to_hex();
}

// Adds one hit to running sums, so a mean is a sum divided by hit_count. A phase that did not run
// has to be passed as 0. Hits of the first fast path are not counted here and show only in the
// general statistics.
void add_hit_phases(server::ServerState& state, const HitPhases& phases, std::uint64_t restore_ns,
                    std::uint64_t bookkeeping_ns, std::uint64_t total_ns) {
  auto& p = state.profiler;
  bump(p.hit_count);
  bump(p.hit_parse_ns, phases.parse);
  bump(p.hit_context_ns, phases.context);
  bump(p.hit_source_hash_ns, phases.source_hash);
  bump(p.hit_include_hash_ns, phases.include_hash);
  bump(p.hit_check_ns, phases.check);
  bump(p.hit_lookup_ns, phases.lookup);
  bump(p.hit_restore_ns, restore_ns);
  bump(p.hit_bookkeeping_ns, bookkeeping_ns);
  bump(p.hit_total_ns, total_ns);
}

// The lookup happens inside the restore but is reported as a phase of its own, so it is taken out
// here. A restore of 900 ns with a lookup of 200 gives 700; a lookup measured longer than the
// restore gives 0, where the unsigned subtraction would wrap.
std::uint64_t restore_without_lookup(std::uint64_t restore_ns, const Served& served) {
  return restore_ns > served.lookup_ns ? restore_ns - served.lookup_ns : 0;
}

// Counts the hit for the daemon and for the session with the same latency and size, so the two
// agree.
void count_served(server::ServerState& state, SessionId session, const NormalizedPath& source,
                  std::uint64_t latency_ns, const Served& served) {
  bump(state.stats.cache_hits);
  bump(state.stats.hit_latency_ns, latency_ns);
  bump(state.stats.hit_bytes, served.total_size);
  kestrum_depgraph::record_session_hit(state.sessions, session, source, latency_ns,
                                       served.total_size);
}

void count_hit(SingleCompile& compile, const Served& served, std::string_view line) {
  compile.state.cache_system.metadata.downgrade(compile.output);
  // The latency is read here, before the session log is written, so a slow log does not lengthen
  // it.
  count_served(compile.state, compile.session, compile.source, compile.elapsed_ns(), served);
  compile.log(fmt::format("{} {} -> {}", line, compile.source.path(), compile.output.path()));
}

// The daemon's counter moves in any case; the session's only if that session keeps statistics.
void count_compile_error(const SingleCompile& compile) {
  bump(compile.state.stats.compile_errors);
  compile.state.sessions.update(compile.session, [](kestrum_depgraph::Session& s) {
    if (s.stats) ++s.stats->errors;
  });
}

// Counts a compile whose result does not enter the cache and says why in two places. The kind of
// refusal changes only the wording in the session log; the counters and the daemon's log line do
// not depend on it.
void count_not_kept(const SingleCompile& compile, NotKept why, std::string_view reason) {
  bump(compile.state.stats.non_cacheable);
  compile.state.sessions.update(compile.session, [](kestrum_depgraph::Session& s) {
    if (!s.stats) return;
    ++s.stats->compilations;
    ++s.stats->non_cacheable;
  });
  switch (why) {
  case NotKept::Refused:
    compile.log(fmt::format("non-cacheable: {}", reason));
    break;
  case NotKept::KeyError:
    compile.log(fmt::format("cache key error: {}, falling back to direct compile", reason));
    break;
  case NotKept::NotStored:
    compile.log(fmt::format("not stored: {}", reason));
    break;
  }
  // A rustc line is told by its crate. Cargo's probes of the compiler ("___") and its build
  // scripts are expected not to be kept: only those run at debug level.
  const std::vector<std::string>& args = compile.request.args;
  const auto named = std::find(args.begin(), args.end(), "--crate-name");
  // The second test covers a line that ends in the option without a value: reading the next
  // argument would run past the end. Both cases are logged without a crate name.
  if (named == args.end() || named + 1 == args.end()) {
    platform::log::info(kTarget, fmt::format("compile not kept: {}", reason));
    return;
  }
  const std::string& crate = *(named + 1);
  const std::string line = fmt::format("compile not kept: crate {}: {}", crate, reason);
  // By this test "build_script_build" goes to the debug level, while a crate named "build_script",
  // without the last underscore, is logged at info level.
  if (crate == "___" || crate.starts_with("build_script_"))
    KESTRUM_DEBUG(kTarget, line);
  else
    platform::log::info(kTarget, line);
}

// Looks the request up by its fingerprint alone, before its context is known. A nullopt means that
// nothing was served: the statistics are touched only after a successful restore, so the caller
// can go on to another path without counting twice.
asio::awaitable<std::optional<Response>> serve_first_fast_path(SingleCompile& compile) {
  auto& state = compile.state;
  std::optional<FirstFastHit> fast =
      first_fast_path(state, compile.fingerprint, compile.run_env, MonoClock::now());
  if (!fast && !watcher_drained(state)) {
    // Events the watcher has not counted yet (other clients' outputs, as often as not): the
    // decision is asked again off the runtime threads, waiting for them.
    fast = co_await platform::run_blocking([&state, &compile] {
      // The captured references stay valid because the coroutine is suspended until this returns.
      // The time is read anew, since the hop to the pool may have taken a while.
      return first_fast_path(state, compile.fingerprint, compile.run_env, MonoClock::now(),
                             SettledDirs::Wait::Patient);
    });
  }
  if (!fast) co_return std::nullopt;
  // Refers into fast, which therefore has to live to the end. Only the artifact key in fast->entry
  // is moved out below; the request part stays whole.
  const RequestEntry& seen = fast->request;
  const NormalizedPath& cwd = compile.request.cwd;

  // The line is not classified yet: what the restore needs is read from the request's arguments.
  RestorePlace place{seen.output, parent_of(seen.output), std::nullopt};
  const auto family =
      kestrum_compiler::line_family(compile.request.compiler.path(), compile.expanded.args);
  // For rustc the values set above stand: siblings beside the output and no depfile.
  if (family != kestrum_compiler::CompilerFamily::Rustc) {
    place.sibling_dir = cwd;
    // Takes the place of the unit's output path, which restore_place uses but which is not known
    // yet. An output of build/a.o gives a.o.
    auto default_output = kestrum_core::path_util::file_name(seen.output.path());
    place.depfile = client_depfile(read_depfile_request(compile.expanded.args), family, cwd,
                                   seen.output, default_output.value_or(""), seen.source);
  }
  std::optional<Served> served = co_await restore_artifact(
      state, restore_request(state, std::move(fast->entry.artifact_key), cwd, std::move(place),
                             seen.context_key, compile.request.peer));
  // The entry was found but its artifact could not be restored, so the request goes on as if there
  // had been no entry.
  if (!served) co_return std::nullopt;

  bump(state.stats.total_compilations);
  count_served(state, compile.session, seen.source, compile.elapsed_ns(), *served);
  co_return reply_of(*served);
}

// Needs the context key and the built context, unlike the first fast path, but hashes no input and
// asks the dependency graph for no verdict. A hit also records the request, so that the same
// fingerprint can be found by the first fast path next time.
asio::awaitable<std::optional<Response>> serve_second_fast_path(SingleCompile& compile) {
  auto& state = compile.state;
  std::optional<FastKeyEntry> entry = second_fast_path(state, compile.context_key, compile.source,
                                                       compile.run_env, MonoClock::now());
  if (!entry && !watcher_drained(state)) {
    // As on the first fast path.
    entry = co_await platform::run_blocking([&state, &compile] {
      return second_fast_path(state, compile.context_key, compile.source, compile.run_env,
                              MonoClock::now(), {}, SettledDirs::Wait::Patient);
    });
  }
  // Also reached after the patient attempt, so a nullopt here means that waiting for the watcher
  // did not help.
  if (!entry) co_return std::nullopt;
  const auto restore_start = MonoClock::now();
  std::optional<Served> served = co_await restore_artifact(
      state, restore_request(state, std::move(entry->artifact_key), compile.request.cwd,
                             restore_place(compile), compile.context_key, compile.request.peer));
  if (!served) co_return std::nullopt;
  const std::uint64_t restore_ns = restore_without_lookup(ns_since(restore_start), *served);
  const auto bookkeeping_start = MonoClock::now();
  count_hit(compile, *served, "[HIT_FAST]");
  // With whole_env set the request is not recorded under its fingerprint, so it has to come
  // through its context again.
  if (!compile.built.whole_env)
    state.request_map.insert(
        compile.fingerprint,
        RequestEntry{compile.source, compile.output, compile.context_key, compile.built.tools});
  // The three zeros are the source hash, the include hash and the check, none of which ran on this
  // path. The bookkeeping time includes the insertion above.
  add_hit_phases(
      state, HitPhases{compile.phases.parse, compile.phases.context, 0, 0, 0, served->lookup_ns},
      restore_ns, ns_since(bookkeeping_start), compile.elapsed_ns());
  co_return reply_of(*served);
}

// Leaves its result in compile.verdict, which hit_path reads, and normally returns nullopt. It
// returns a reply only when the source could not be hashed and the compile was run uncached
// instead. The tests go from cheap to dear: a cold context, then the links, then the hashes with
// the fast key, and the full check last.
asio::awaitable<std::optional<Response>> dependency_check(SingleCompile& compile) {
  auto& state = compile.state;
  auto& graph = *state.dep_graph;
  // A cold context has nothing to compare with, so no input is hashed and compile.hashes gets no
  // entries from here.
  if (graph.is_cold(compile.context_key)) {
    compile.verdict = CheckVerdict{CheckVerdict::Kind::Cold, std::nullopt, {}, "cold_skip"};
  } else if (!kestrum_depgraph::path_links::links_hold(
                 graph.get_links(compile.context_key).links)) {
    // A link on the way to an input now leads elsewhere (or an entry became a link).
    compile.verdict =
        CheckVerdict{CheckVerdict::Kind::HeadersChanged, std::nullopt, {}, "link_changed"};
  } else {
    auto unhashed = hash_known_inputs(state, compile.context_key, compile.source,
                                      compile.context().force_includes, compile.start_clock,
                                      compile.hashes, compile.phases, &compile.stamps);
    // Without the source's hash no verdict can be reached, so the compile is counted as not kept
    // and run at once.
    if (!unhashed) {
      count_not_kept(compile, NotKept::KeyError, unhashed.error());
      co_return co_await run_uncached(compile);
    }
    // Includes that could not be hashed are only logged here. They are absent from compile.hashes,
    // and the checks below work with what is there.
    for (const UnhashedInput& u : *unhashed)
      compile.log(fmt::format("[DIAG] {}: {} error={}", u.label, u.path.path(), u.error));
    bool watched = context_places_watched(state, compile.context_key);
    if (!watched && !watcher_drained(state)) {
      // As on the fast paths: the wait for the watcher's event thread is the blocking pool's,
      // never a runtime thread's.
      watched = co_await platform::run_blocking([&state, &compile] {
        return context_places_watched(state, compile.context_key, SettledDirs::Wait::Patient);
      });
    }
    // Stands before both checks, so that what it settles in the graph is in place when they ask.
    // It takes the answer of the patient attempt, if one was made.
    check_context_places(state, compile.context_key, watched);
    // A match spares the full check, and phases.check is then not measured.
    if (auto key = graph.check_fast_key(compile.context_key, compile.hashes, compile.run_env)) {
      compile.verdict = CheckVerdict{CheckVerdict::Kind::Hit, *key, {}, "fast_key_match"};
    } else {
      const auto check_start = MonoClock::now();
      // Changes are asked for from the start of the request, the same clock the hashes were asked
      // with, so an edit made while the request runs is not missed between the two.
      const std::uint64_t since = compile.start_clock;
      auto changed = [&state, since](const NormalizedPath& p) {
        return changed_since(state, p, since);
      };
      compile.verdict = graph.check(compile.context_key, changed, compile.hashes, compile.run_env);
      compile.phases.check = ns_since(check_start);
    }
  }
  compile.log(fmt::format(
      "[DIAG] depgraph_check: {} -> {} ctx={} verdict={} reason={}", compile.source.path(),
      compile.output.path(), short_hex(compile.context_key),
      kestrum_depgraph::graph::kind_name(compile.verdict.kind), compile.verdict.reason));
  co_return std::nullopt;
}

// Needs the verdict of dependency_check. A nullopt covers both a verdict without a key and a key
// whose artifact could not be restored; in neither case has a hit been counted.
asio::awaitable<std::optional<Response>> hit_path(SingleCompile& compile) {
  const std::optional<std::string> restorable = restorable_key(compile.verdict);
  if (!restorable) co_return std::nullopt;
  auto& state = compile.state;
  // Passed on as a copy, because the log line and the new entry below need the key again after the
  // restore.
  const std::string& key = *restorable;
  const auto restore_start = MonoClock::now();
  std::optional<Served> served = co_await restore_artifact(
      state, restore_request(state, key, compile.request.cwd, restore_place(compile),
                             compile.context_key, compile.request.peer));
  if (!served) {
    compile.log(fmt::format("[DIAG] artifact_not_found: key={}", key));
    co_return std::nullopt;
  }
  const std::uint64_t restore_ns = restore_without_lookup(ns_since(restore_start), *served);
  compile.phases.lookup = served->lookup_ns;
  const auto bookkeeping_start = MonoClock::now();
  count_hit(compile, *served, "[HIT]");
  // Taken before the two insertions below, so it covers count_hit alone, while the second fast
  // path measures its insertion as well.
  const std::uint64_t bookkeeping_ns = ns_since(bookkeeping_start);
  // The entry carries the clock from the request's start, not the present one, so a file changed
  // while the request ran still counts as changed after it.
  state.verified_contexts.insert(compile.context_key,
                                 make_fast_key_entry(key, MonoClock::now(), compile.start_clock,
                                                     compile.start_armed_by, compile.built));
  if (!compile.built.whole_env)
    state.request_map.insert(
        compile.fingerprint,
        RequestEntry{compile.source, compile.output, compile.context_key, compile.built.tools});
  add_hit_phases(state, compile.phases, restore_ns, bookkeeping_ns, compile.elapsed_ns());
  // Tracking and watching the inputs happens beside the reply.
  // The directories that tell of a change where a shadowing or a probed header would appear.
  auto probe_dirs = state.dep_graph->contexts().read(
      compile.context_key, [](const kestrum_depgraph::graph::ContextEntry& e) {
        // Copied out of the entry, as the list goes to a task that runs later. The context's
        // system directories are not added here.
        std::vector<NormalizedPath> dirs = e.probe_dirs;
        dirs.insert(dirs.end(), e.context.iquote.begin(), e.context.iquote.end());
        dirs.insert(dirs.end(), e.context.user.begin(), e.context.user.end());
        return dirs;
      });
  // The arguments are built now, while compile is still alive, and the reply does not wait for the
  // task. If the graph no longer knows the context, the list of directories starts empty and the
  // inputs' parent directories are still watched.
  platform::spawn_task(co_await asio::this_coro::executor,
                       track_after_hit(state, tracked_inputs(compile),
                                       probe_dirs.value_or(std::vector<NormalizedPath>{})));
  co_return reply_of(*served);
}

} // namespace kestrum_daemon::pipeline
