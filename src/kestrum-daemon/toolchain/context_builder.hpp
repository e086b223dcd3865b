// Context building and input hashing for the compile paths: the compile context of a classified
// command line (with the compiler's identity, the option-named input files among the force
// includes, and for rustc the toolchain behind a proxy), the daemon's file hashing through the
// change journal, the parallel hashing of a check's items, and the child's environment.
// Thread-safety: `build_compile_context` blocks on stats, hashing and, the first time a
// compiler is seen, on probe runs of it: call it from the blocking pool. The hashing functions
// may run on any thread; the parallel ones run their items on the oneTBB pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::context::RustcCompileContext;
using kestrum_hash::ContentHash;

// A C, C++ or Objective-C compile: the context, and what `prepare_depfile` reads of the line.
struct CBuilt {
  CompileContext context;
  std::optional<NormalizedPath> depfile; // the "-MF" operand
  bool deps_requested = false;           // "-MD", "-MMD" or "/showIncludes" already given
};

// A rustc compile: the plain context the graph stores (crate root as source, empty lists), the
// rustc context whose key names it, and the parsed arguments.
struct RustcBuilt {
  CompileContext plain;
  std::unique_ptr<RustcCompileContext> rustc;
  std::unique_ptr<kestrum_depgraph::rustc_args::RustcArgs> args;
  // The toolchain's own library directory for the line's target, searched last for native
  // libraries; none when the toolchain did not say where it lies.
  std::optional<NormalizedPath> target_lib_dir;
};

struct BuiltContext {
  std::variant<CBuilt, RustcBuilt> value;
  // What the key's compiler identity rests on, as stat saw it; a fast-key entry records it.
  std::vector<FileIdentity> tools;
  // Set when a probe of the compiler did not answer in time: the context is not to be used and
  // the line runs as the client gave it, uncached.
  std::optional<std::string> probe_timed_out;
  // Why the line is not to be kept, found while its context was built (a Clang configuration
  // file holding more than plain flags): it runs as the client gave it, uncached.
  std::optional<std::string> refused;
  // Whether the driver runs GNU as (which can list the files it reads).
  bool gnu_assembler = false;
  // A compiler named by a bare name: where PATH led, the file whose identity the key holds. The
  // run starts exactly it, without a second lookup (a compiler appearing earlier in PATH
  // meanwhile is seen by the next request, whose key then holds it).
  std::optional<std::string> found_compiler;
  // The compiler is none the daemon knows (a script): the key holds its whole environment, which
  // the request fingerprint does not, so the first fast path must not answer for it.
  bool whole_env = false;

  bool is_rustc() const { return std::holds_alternative<RustcBuilt>(value); }
};

// Never fails: an unreadable compiler leaves the context without its hash. `env` is the client's
// environment (none: the daemon's own applies); the directories the driver searches besides the
// line's are for `search_list::apply_to` to put in. The request's working directory is `cwd`; a
// relative compiler path is resolved against it and the client's PATH.
BuiltContext build_compile_context(kestrum_fscache::CacheSystem& cache, ToolIdentities& ids,
                                   const kestrum_compiler::CompileUnit& unit, std::string_view cwd,
                                   const std::optional<kestrum_depgraph::context::EnvList>& env);

// The file's hash, answered from the metadata cache when nothing reported it changed after
// `since`; an error reads "{path}: {error}".
std::expected<ContentHash, std::string> hash_file(kestrum_fscache::CacheSystem& cache,
                                                  std::string_view path, std::uint64_t since);

// The file's hash through the metadata cache, else hashed directly (nothing stored); none when it
// cannot be read.
std::optional<ContentHash> hash_file_via_cache(kestrum_fscache::CacheSystem& cache,
                                               std::string_view path);

inline constexpr std::string_view kHeaderHashFail = "header_hash_fail";
inline constexpr std::string_view kForceIncludeHashFail = "force_include_hash_fail";

using CheckItem = std::pair<NormalizedPath, std::string_view>;

// Every include labelled "header_hash_fail", then every force include (option-named input
// files among them) labelled "force_include_hash_fail".
std::vector<CheckItem>
collect_check_items(const std::optional<std::vector<NormalizedPath>>& includes,
                    std::span<const NormalizedPath> force_includes);

} // namespace kestrum_daemon::toolchain
