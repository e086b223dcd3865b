// Who compiles: the compiler path a request names resolved as the child process will find it,
// and the identity that enters the C/C++ context key (the compiler file's content hash, the name
// it was invoked by, the content hash of the assembler it runs). Every file is hashed through the
// metadata cache (one stat while unchanged) and its stat identity is kept for the fast paths.
// Thread-safety: the free functions may run on any thread; those that probe block (they run the
// compiler): call them from the blocking pool. `ToolIdentities` locks itself.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/toolchain/helper_programs.hpp"
#include "kestrum-daemon/toolchain/rustc_toolchain.hpp"
#include "kestrum-daemon/toolchain/specs_search.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "kestrum-depgraph/assembler.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-fscache/file_identity.hpp"
#include "kestrum-fscache/metadata.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;
using kestrum_fscache::FileIdentity;

// Whether the program is one whose readings the daemon knows: an ELF executable. Anything else
// it can run (a script wrapping a compiler or a linker) may read any variable. An unreadable file
// counts as known: the line fails to start either way.
enum class ProgramForm { Elf, Other };
ProgramForm program_form(const NormalizedPath& path);

// `program_form` of the files already seen, by content hash: the form is a property of the
// bytes, so a compiler whose hash is known again costs no open and no read. Locks itself.
class ProgramForms {
public:
  // The form of `path`, whose content hash is `hash` (none: read every time).
  ProgramForm of(const NormalizedPath& path, const std::optional<kestrum_hash::ContentHash>& hash);

private:
  std::mutex mutex_;
  std::unordered_map<kestrum_hash::ContentHash, ProgramForm> known_;
};

// The probe caches of the daemon: which assembler a driver runs, which toolchain a rustc
// proxy selects, where a driver looks for specs files. Each locks per question asked, so a
// tool that hangs holds up only the requests asking it the same question.
struct ToolIdentities {
  kestrum_depgraph::assembler::AssemblerCache assemblers;
  RustcToolchainCache toolchains;
  DriverDirsCache driver_dirs;
  // Where each driver search last found its helper programs.
  HelperPlacesSeen helper_places;
  // Whether each compiler is an ELF program, by its content hash.
  ProgramForms program_forms;

  // Drops the answers of the driver probes (which assembler, which directories), as when a
  // program appeared where a driver looks for it.
  void forget_probes();
};

// "{tool} did not answer within {N} s": the warning of a probe given up on (the request runs as
// the client gave it, uncached).
std::string probe_timed_out_text(std::string_view tool);

// The key of one driver search: the driver, the variables it searches along and the -B list.
std::string helper_search_key(std::string_view driver,
                              std::span<const kestrum_depgraph::context::EnvVar> env,
                              std::span<const std::string> b_dirs, std::string_view cwd);

// "working directory must be an absolute path: {}" when `cwd` is not absolute.
std::optional<std::string> check_working_dir(std::string_view cwd);

// The compiler a request names, as the child will run it: a path with "/" joined to the working
// directory, a bare name looked up in the client's PATH (the daemon's when the client sent no
// environment). Errors: the working directory text above, or "compiler not found: {}".
std::expected<NormalizedPath, std::string>
resolve_compiler_path(std::string_view compiler, std::string_view cwd,
                      const std::optional<kestrum_depgraph::context::EnvList>& env);

// The same, with the PATH places a bare name passed over on the way (as their stat saw them):
// where another compiler appearing would be run instead.
struct ResolvedCompiler {
  NormalizedPath file;
  std::vector<FileIdentity> passed; // empty for a name holding "/"
  // A bare name: the place it was found at, as the lookup wrote it (not normalised, so that a
  // run of it starts the very file a run of the name would).
  std::optional<std::string> found_along_path;
};
std::expected<ResolvedCompiler, std::string>
resolve_compiler(std::string_view compiler, std::string_view cwd,
                 const std::optional<kestrum_depgraph::context::EnvList>& env);

// The environment a child gets: the client's when it sent one, else this process's own.
kestrum_depgraph::context::EnvList
effective_env(const std::optional<kestrum_depgraph::context::EnvList>& env);

struct HashedTool {
  std::optional<kestrum_hash::ContentHash> hash; // none: unreadable
  FileIdentity identity;                         // not usable when unreadable or changed meanwhile
};

// The file's content hash through the metadata cache, with the stat identity it had throughout.
HashedTool hash_tool(kestrum_fscache::MetadataCache& metadata, const NormalizedPath& path);

// Where a program found as `found` through the PATH of `env` would be found first if it
// appeared: `name` in each PATH directory searched before the one holding it.
std::vector<NormalizedPath> earlier_in_path(std::string_view name, const NormalizedPath& found,
                                            std::span<const kestrum_depgraph::context::EnvVar> env,
                                            std::string_view cwd);

// Where the driver would find another assembler before `found`: "<machine>-as" and "as" in each
// of its program directories (`dirs`: the -B directories, GCC_EXEC_PREFIX and COMPILER_PATH,
// each also under "<machine>/<version>/" and "<machine>/", and its own), else (without them)
// under each -B directory, the GCC_EXEC_PREFIX and each COMPILER_PATH directory; then (when
// `found` lies in a PATH directory) in each PATH directory searched before it.
std::vector<NormalizedPath>
assembler_candidates(const NormalizedPath& found, std::span<const std::string> b_dirs,
                     std::span<const kestrum_depgraph::context::EnvVar> env, std::string_view cwd,
                     const std::optional<DriverDirs>& dirs = std::nullopt);

struct CompilerIdentity {
  std::optional<kestrum_hash::ContentHash> compiler_hash;
  std::string driver_name; // the last component of the compiler as the request names it
  std::optional<kestrum_hash::ContentHash> assembler_hash;
  std::optional<NormalizedPath> assembler; // the file the driver runs as its assembler
  // The compiler, where an earlier PATH directory would put another one, the assembler, then
  // where the driver would find another assembler first.
  std::vector<FileIdentity> tools;
  // Set when a probe of the driver timed out: no key can be made for the line.
  std::optional<std::string> probe_timed_out;
};

// `compiler` as the request names it, `resolved` as `resolve_compiler_path` found it; `args`
// the expanded command line. With `Assembler::Probe` the driver is asked which assembler it runs
// (once per driver, search environment and -B list). `passed`: the PATH places the resolution
// passed over (`resolve_compiler`), recorded as that stat saw them; none: looked at again here.
enum class Assembler { Probe, None };
CompilerIdentity compiler_identity(kestrum_fscache::MetadataCache& metadata, ToolIdentities& ids,
                                   const NormalizedPath& compiler, const NormalizedPath& resolved,
                                   std::span<const std::string> args, std::string_view cwd,
                                   const std::optional<kestrum_depgraph::context::EnvList>& env,
                                   Assembler assembler,
                                   const std::vector<FileIdentity>* passed = nullptr);

} // namespace kestrum_daemon::toolchain
