// The compile request's stages and the working values they share. `handle_compile` runs them in
// order: entry checks, the request fingerprint, the first fast path, the session, system-include
// discovery, classification, the context, the second fast path, the dependency check, then the hit
// path or the miss path; a line of several sources goes to `handle_compile_multi` after the
// discovery. Where each lives: the entry checks, classification and context in
// compile_handler.cpp; the fast paths, the dependency check, the hit path, the restore request and
// the hit counting in compile_check.cpp; the miss path and the miss counting in compile_miss.cpp;
// the inputs checked after a run and the artifact stored in compile_store.cpp; the per-unit stages
// of a multi-source line in multi_source.cpp; the replies in compile_reply.cpp, the uncached run in
// uncached_run.cpp. The values of one request live in one `SingleCompile`. Thread-safety: one
// `SingleCompile` belongs to one request task; the stages reach shared state only through
// `ServerState`'s concurrent members.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/pipeline/compile_reply.hpp"
#include "kestrum-daemon/pipeline/compile_restore.hpp"
#include "kestrum-daemon/pipeline/compile_store.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/context_builder.hpp"
#include "kestrum-daemon/toolchain/response_files.hpp"
#include "kestrum-daemon/toolchain/tool_process.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/search_list.hpp"
#include "kestrum-depgraph/session.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

using namespace toolchain;

using kestrum_depgraph::SessionId;
using kestrum_depgraph::context::EnvList;
using kestrum_hash::ContentHash;
using kestrum_protocol::Response;
using MonoClock = std::chrono::steady_clock;

// What the client sent.
struct CompileRequest {
  std::string session_id;
  std::vector<std::string> args; // as received
  NormalizedPath cwd;
  NormalizedPath compiler;
  ClientEnv env;
  kestrum_protocol::Peer peer; // whose umask the outputs are made under
};

// Nanoseconds of the phases a hit reports to the profiler.
struct HitPhases {
  std::uint64_t parse = 0, context = 0, source_hash = 0, include_hash = 0, check = 0, lookup = 0;
};

struct SingleCompile {
  SingleCompile(server::ServerState& s, const CompileRequest& r, SessionId id,
                MonoClock::time_point t)
      : state(s), request(r), session(id), start(t) {}

  server::ServerState& state;
  const CompileRequest& request;
  SessionId session;
  MonoClock::time_point start;
  ExpandedArgs expanded;
  // `request_fingerprint` of the compiler, expanded arguments, working directory and client
  // environment: taken once, after the expansion.
  ContentHash fingerprint;
  std::uint64_t start_clock = 0;
  std::uint64_t start_armed_by = 0; // the count of watch armings read just before `start_clock`
  std::vector<NormalizedPath> system_dirs; // the driver's system directories (`search.system`)
  kestrum_depgraph::search_list::DriverSearchList search; // the line's list as the driver says
  kestrum_compiler::CompileUnit unit;
  NormalizedPath source;
  NormalizedPath output;
  BuiltContext built;
  ContentHash context_key;
  EnvList run_env; // the environment the compiler sees (graph checks of rustc env-deps)
  DepfileRequest deps;
  kestrum_depgraph::graph::CurrentHashes hashes;
  InputStamps stamps; // what `hashes` were proven against
  kestrum_depgraph::graph::CheckVerdict verdict;
  HitPhases phases;
  // rustc with crate directories: the crate files they held when the request was checked.
  std::optional<std::vector<NormalizedPath>> crate_files;

  bool is_rustc() const { return built.is_rustc(); }
  const kestrum_depgraph::context::CompileContext& context() const;
  void log(std::string_view line) const;
  std::uint64_t elapsed_ns() const;
};

std::uint64_t ns_since(MonoClock::time_point from);

// Stages, in the order `handle_compile` runs them.
// The fast paths as stages: each asks its decision (`first_fast_path`, `second_fast_path` in
// fast_paths.hpp), then restores the artifact decided on, counts the hit and replies.
asio::awaitable<std::optional<Response>> serve_first_fast_path(SingleCompile& compile);
asio::awaitable<std::optional<Response>> serve_second_fast_path(SingleCompile& compile);
// Hashes the source and the known inputs and asks the graph; a reply when the source cannot be
// hashed (the request then runs uncached).
asio::awaitable<std::optional<Response>> dependency_check(SingleCompile& compile);
// rustc: why the crates its "-L" directories now offer are not the ones the stored result was
// made with, if they are not; the directories' identities join the request's tools (blocking).
std::optional<std::string> crate_candidates_changed(SingleCompile& compile);
asio::awaitable<std::optional<Response>> hit_path(SingleCompile& compile);
asio::awaitable<Response> miss_path(SingleCompile& compile);

// After a rustc run: what the crate took by name from its search directories beside the files
// its dep-info lists (`sources`: the crate root and those files), or why the result cannot be
// stored (blocking). `artifact` holds the outputs the run wrote.
struct RustcInputs {
  // Recorded with the entry: the crates `extern crate` items name, and the stems of the crates of
  // crates (marked with `kDependencyMark`).
  std::vector<std::string> names;
  // The crate files that may be taken for them, the native libraries bundled and their members.
  std::vector<NormalizedPath> inputs;
  std::vector<NormalizedPath> places; // where a native library would have been taken, empty
  std::optional<std::string> unstorable;
};
RustcInputs rustc_inputs_after_run(const SingleCompile& compile,
                                   std::span<const NormalizedPath> sources,
                                   const NewArtifact& artifact);
// Before a rustc run: the crate files it will read that the line alone tells, the ones it gives
// by path and those of their crates of crates among `compile.crate_files` (blocking).
std::vector<NormalizedPath> crates_read_by_line(const SingleCompile& compile);

// Where a restore puts what it restores: what differs between the requests that restore.
struct RestorePlace {
  NormalizedPath output;
  NormalizedPath sibling_dir; // where outputs after the first go, by their stored names
  std::optional<ClientDepfile> depfile;
};
// The one builder of a compile's restore request: a -MMD depfile leaves out the headers of the
// system directories of the context registered under `context_key` (read only then). The outputs
// are written for `peer`, the client.
RestoreRequest restore_request(const server::ServerState& state, std::string key,
                               const NormalizedPath& cwd, RestorePlace place,
                               const ContentHash& context_key, const kestrum_protocol::Peer& peer);
// A single compile's place: its output, rustc's other outputs in its output directory, the
// depfile its line asks for.
RestorePlace restore_place(const SingleCompile& compile);

// The directories whose headers a -MMD depfile leaves out: the context's system and after lists
// (the discovered directories and the line's -isystem and -idirafter ones).
std::vector<NormalizedPath>
header_system_dirs(const kestrum_depgraph::context::CompileContext& context);

// The check of a known context, shared by the single compile and each unit of a multi-source
// line. A known input that could not be hashed (the graph then misses on it).
struct UnhashedInput {
  NormalizedPath path;
  std::string_view label; // "header_hash_fail", "force_include_hash_fail"
  std::string error;
};
// Hashes the source and the inputs the graph knows for `context_key` (its includes, then
// `force_includes`) as of `since` into `hashes`, timing the two in `phases`; the source's error
// when it cannot be hashed (the compile then cannot be keyed).
std::expected<std::vector<UnhashedInput>, std::string>
hash_known_inputs(server::ServerState& state, const ContentHash& context_key,
                  const NormalizedPath& source, const std::vector<NormalizedPath>& force_includes,
                  std::uint64_t since, kestrum_depgraph::graph::CurrentHashes& hashes,
                  HitPhases& phases, InputStamps* stamps = nullptr);
// A directory that changed may now hold a header that shadows one in use, or answer a header
// probe otherwise: looked at (one stat per candidate) before the graph decides; where no watch
// would tell of such a file, every time. `watched`: what `context_places_watched` said of the
// context just before.
void check_context_places(server::ServerState& state, const ContentHash& context_key, bool watched);
// Whether a path changed after the change clock read `since` (the graph's change predicate).
bool changed_since(const server::ServerState& state, const NormalizedPath& path,
                   std::uint64_t since);
// The artifact a verdict lets a restore try: a hit's, or a changed source's whose contents the
// graph found stored.
std::optional<std::string> restorable_key(const kestrum_depgraph::graph::CheckVerdict& verdict);

// The profiler's hit counters; `phases` holds zeros for the phases a fast path skips.
void add_hit_phases(server::ServerState& state, const HitPhases& phases, std::uint64_t restore_ns,
                    std::uint64_t bookkeeping_ns, std::uint64_t total_ns);

// The restore's time without the artifact-table lookup it began with (counted on its own).
std::uint64_t restore_without_lookup(std::uint64_t restore_ns, const Served& served);

// The counters and session statistics of a hit of `source` answered in `latency_ns` (zero where
// the answer is a whole multi-source line's).
void count_served(server::ServerState& state, SessionId session, const NormalizedPath& source,
                  std::uint64_t latency_ns, const Served& served);
// `count_served` of the request, its output's metadata dropped and its session-log line.
void count_hit(SingleCompile& compile, const Served& served, std::string_view line);
// A compiler run that failed, or could not be started: counted, and the session's error count
// raised.
void count_compile_error(const SingleCompile& compile);
// Why a compile the cache does not keep was not kept: its line refused before it ran, a file
// its key needs could not be hashed (it then ran uncached), or what it did could not be stored.
enum class NotKept { Refused, KeyError, NotStored };
// A compile (or one source of a multi-source line) that ran and was not kept: counted once, as a
// line that could not be cached, in the daemon's counters and the session's, and its reason one
// line of the session log ("non-cacheable: {reason}", "cache key error: {reason}, falling back to
// direct compile", "not stored: {reason}") and of the daemon's ("compile not kept: {reason}").
void count_not_kept(const SingleCompile& compile, NotKept why, std::string_view reason);
// Stores the artifact of a compile of `source` that missed and counts the miss, its latency from
// `request_start` when it is one request's (none for a unit of a multi-source line); returns the
// outputs' total size.
asio::awaitable<std::uint64_t> store_miss(server::ServerState& state, SessionId session,
                                          const NormalizedPath& source, const ContentHash& key,
                                          NewArtifact artifact,
                                          std::optional<MonoClock::time_point> request_start);

// A driver probe of the context took too long (or the request was cancelled): logged, and the
// line run uncached.
asio::awaitable<Response> uncached_after_probe_timeout(const SingleCompile& compile,
                                                       const std::string& reason);

} // namespace kestrum_daemon::pipeline
