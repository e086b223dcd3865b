// Stand-ins for pieces of the compile path that other modules of this folder provide (context
// building, hashing with the clock macros, fast-path decisions): each is a small working form
// with the interface the handler calls, kept in one place so that the handler's call sites switch
// to the full modules by changing this namespace.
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

// The artifact key a fast path may answer with: the entry of `context_key` in
// `verified_contexts` younger than 60 s whose source and includes the change journal reports
// unchanged since its clock, and whose recorded rustc env-deps hold in `env` (the environment the
// compiler gets).
std::optional<std::string> fast_key(const server::ServerState& state,
                                    const ContentHash& context_key, const NormalizedPath& source,
                                    std::chrono::steady_clock::time_point now,
                                    std::span<const kestrum_depgraph::context::EnvVar> env);

} // namespace kestrum_daemon::pipeline::pending
