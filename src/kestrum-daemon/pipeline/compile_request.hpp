// The compile request's stages and the working values they share. `handle_compile` runs them in
// order: entry checks, the request fingerprint, the first fast path, the session, system-include
// discovery, classification, the context, the second fast path, the dependency check, then the hit
// path or the miss path. Each stage is a function of its own (compile_handler.cpp,
// compile_check.cpp, compile_miss.cpp, compile_store.cpp); the values of one request live in one
// `SingleCompile`. Thread-safety: one `SingleCompile` belongs to one request task; the stages reach
// shared state only through `ServerState`'s concurrent members.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/pipeline/client_depfile.hpp"
#include "kestrum-daemon/pipeline/compile_hash.hpp"
#include "kestrum-daemon/pipeline/compile_restore.hpp"
#include "kestrum-daemon/pipeline/compiler_identity.hpp"
#include "kestrum-daemon/pipeline/context_builder.hpp"
#include "kestrum-daemon/pipeline/response_files.hpp"
#include "kestrum-daemon/pipeline/tool_process.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/search_list.hpp"
#include "kestrum-depgraph/session.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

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
asio::awaitable<std::optional<Response>> serve_first_fast_path(SingleCompile& job);
asio::awaitable<std::optional<Response>> serve_second_fast_path(SingleCompile& job);
// Hashes the source and the known inputs and asks the graph; a reply when the source cannot be
// hashed (the request then runs uncached).
asio::awaitable<std::optional<Response>> dependency_check(SingleCompile& job);
// rustc: why the crates its "-L" directories now offer are not the ones the stored result was
// made with, if they are not; the directories' identities join the request's tools (blocking).
std::optional<std::string> crate_candidates_changed(SingleCompile& job);
asio::awaitable<std::optional<Response>> hit_path(SingleCompile& job);
asio::awaitable<Response> miss_path(SingleCompile& job);

// After a rustc run: the crates `sources` name and the files of the crate directories that may
// be taken for them (to be inputs), or why the result cannot be stored (blocking).
struct CrateInputs {
  std::vector<std::string> names; // from `extern crate` items
  std::vector<NormalizedPath> candidates;
  std::optional<std::string> unstorable;
};
CrateInputs crate_inputs_after_run(const SingleCompile& job,
                                   std::span<const NormalizedPath> sources);

// What a restore of this request needs (outputs, siblings, depfile, system directories).
RestoreRequest restore_request(const SingleCompile& job, std::string key);
// The profiler's hit counters; `phases` holds zeros for the phases a fast path skips.
void add_hit_phases(server::ServerState& state, const HitPhases& phases, std::uint64_t restore_ns,
                    std::uint64_t bookkeeping_ns, std::uint64_t total_ns);

// The restore's time without the artifact-table lookup it began with (counted on its own).
std::uint64_t restore_without_lookup(std::uint64_t restore_ns, const Served& served);

// The counters, session statistics, session-log line and fast-path entries of a hit.
void count_hit(SingleCompile& job, const Served& served, std::string_view line);

} // namespace kestrum_daemon::pipeline
