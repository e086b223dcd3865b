// Stand-ins for pieces of the compile path that other modules of this folder provide (session
// log, restores, response-file expansion, context building, hashing, fast-path decisions): each
// is a small working form with the interface the handler calls, kept in one place so that the
// handler's call sites switch to the full modules by changing this namespace.
// Thread-safety: every function may run on any thread at once; the file functions block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/response_file.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-depgraph/session.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline::pending {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::context::EnvList;
using kestrum_hash::ContentHash;

// Appends `line` and a line feed to the session's log file, when it has one; never fails.
void write_session_log(kestrum_depgraph::SessionManager& sessions,
                       const kestrum_depgraph::SessionId& session, std::string_view line);

// One stored output put at `output`: a hard link to `payload` when that is a whole copy, else
// `data` written to a fresh file renamed over the output; the modification time is now.
std::expected<void, platform::IoError> write_cached_output(const NormalizedPath& output,
                                                           const NormalizedPath& payload,
                                                           const platform::SharedBytes& data,
                                                           std::optional<std::uint32_t> mode);

// A regular file at `path` with further hard links is removed, so a tool writing it in place
// cannot write into a payload file.
std::expected<void, platform::IoError> detach_output(const NormalizedPath& path);

struct ExpandedArgs {
  std::vector<std::string> args;
  std::vector<std::string> failures; // one text per response file left unexpanded
};
ExpandedArgs expand_args(std::span<const std::string> args, std::string_view cwd,
                         kestrum_compiler::response_file::Syntax syntax);

struct CBuilt {
  CompileContext context;
  std::optional<NormalizedPath> depfile;
  bool deps_requested = false;
};
struct RustcBuilt {
  CompileContext plain;
  std::unique_ptr<kestrum_depgraph::context::RustcCompileContext> rustc;
  std::unique_ptr<kestrum_depgraph::rustc_args::RustcArgs> args;
};
struct BuiltContext {
  std::variant<CBuilt, RustcBuilt> value;
  bool is_rustc() const { return std::holds_alternative<RustcBuilt>(value); }
};
BuiltContext build_compile_context(kestrum_fscache::CacheSystem& cache,
                                   const kestrum_compiler::CompileUnit& unit, std::string_view cwd,
                                   std::span<const NormalizedPath> system_dirs,
                                   const std::optional<EnvList>& env);

// The environment a child gets: the client's when it sent one, else this process's own.
EnvList effective_env(const std::optional<EnvList>& env);

// "{path}: {error}" on failure.
std::expected<kestrum_fscache::HashAtClock, std::string>
hash_file(kestrum_fscache::CacheSystem& cache, std::string_view path, std::uint64_t since);

// The first fast path's key of a request: compiler path, arguments, working directory and the
// client's environment (none and empty differ).
ContentHash request_fingerprint(std::string_view compiler, std::span<const std::string> args,
                                std::string_view cwd, const std::optional<EnvList>& env);

// The artifact key a fast path may answer with: the entry of `context_key` in
// `verified_contexts` younger than 60 s whose source and includes the change journal reports
// unchanged since its clock, and whose recorded rustc env-deps hold in `env` (the environment the
// compiler gets).
std::optional<std::string> fast_key(const server::ServerState& state,
                                    const ContentHash& context_key, const NormalizedPath& source,
                                    std::chrono::steady_clock::time_point now,
                                    std::span<const kestrum_depgraph::context::EnvVar> env);

} // namespace kestrum_daemon::pipeline::pending
