// The decision half of a link or archive request, before anything runs: which tool the client
// means, whether the line can be cached, and the link cache key from the tool's content and the
// name the line calls it by, the line's key arguments (its response files expanded), the
// variables that change what is linked, and the content of every file the link reads (the line's
// inputs, the files a compiler driver adds on its own, and an archive that the archiver updates
// in place, and the files of the members of a thin one), and what the archiver reads of its
// members' files beyond their bytes (dates, owners, modes). A line that makes the linker list
// paths (a map, a dependency file) also keys the paths it names.
// Thread-safety: `analyse_link` stats, hashes and may start the driver, linker and archiver
// probes: call it from the blocking pool. The caches it is given are shared by every request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum-compiler/archiver_defaults.hpp"
#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-compiler/parse_archiver.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/toolchain/driver_link_inputs.hpp"
#include "kestrum-daemon/toolchain/link_tool.hpp"
#include "kestrum-daemon/toolchain/response_files.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// What a link request shares with every other.
struct LinkCaches {
  kestrum_fscache::CacheSystem& files;
  kestrum_compiler::library_search::DefaultDirsCache& library_dirs;
  DriverInputsCache& driver_inputs;
  ResponseFileCache& response_files;
  kestrum_compiler::ArchiverDefaults& archiver_defaults;
};

struct LinkRequestView {
  std::string tool; // as sent
  std::vector<std::string> args;
  std::string cwd; // absolute
  ClientEnv env;
  kestrum_protocol::Peer peer; // whose umask the outputs are made under
};

// A line that runs without the cache; `counted` says whether it counts as not cacheable (both
// analyses refused it) rather than as a file that could not be hashed.
struct UncachedLink {
  bool counted = false;
  // The line reads standard input (a "-" operand, `ar -M`), which a run here would not have: it
  // is the client's to run.
  bool reads_stdin = false;
};

struct CachedLinkPlan {
  std::string tool; // resolved: the file that runs
  std::string key_hex;
  NormalizedPath output;                         // absolute
  std::vector<NormalizedPath> secondary_outputs; // absolute, in the analysis' order
  bool updates_archive = false; // the archiver reads `output` as it was before the run
  std::optional<std::string> warning;
  // Every file whose content is in the key (the tool too), and every response file the line was
  // expanded from, with that content's hash.
  std::vector<std::pair<NormalizedPath, kestrum_hash::ContentHash>> hashed;
  // An archive's members whose date (or date, owner and mode) the archiver reads, with their
  // text in the key.
  kestrum_compiler::parse_archiver::StampsRead stamps_read =
      kestrum_compiler::parse_archiver::StampsRead::None;
  std::vector<std::pair<NormalizedPath, std::string>> stamps;
};

struct LinkAnalysis {
  std::string tool; // resolved, also for an uncached run
  std::optional<std::string> warning;
  std::variant<UncachedLink, CachedLinkPlan> plan;
};

LinkAnalysis analyse_link(LinkCaches caches, const LinkRequestView& request);

// Why the outputs of a run that started at `started` must not be kept under the plan's key: a
// file of the key that the run does not write has other content now than the key says, or was
// modified at or after the start (the tool may have read either content). None when all held.
std::optional<std::string> changed_during_link(kestrum_fscache::CacheSystem& files,
                                               const CachedLinkPlan& plan,
                                               std::chrono::system_clock::time_point started);

// "non-deterministic invocation (missing {flag} flag) — output is cached but may differ from a
// fresh link" for the linker family's missing flag. (An archive's warning names the archive.)
std::string determinism_warning(std::string_view missing_flag);

} // namespace kestrum_daemon::toolchain
