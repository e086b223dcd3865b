// ToolchainMemory: what the daemon remembers of the tools and of the lines it was handed, kept
// between requests: the two fast-path maps, the response-file and precompiled-header caches, the
// answers asked of the tools once (identities, built-in include directories, link library
// directories, driver inputs, archivers' defaults), the per-directory link locks and the throttle
// of one warning. `ServerState` derives from it, so handlers name these fields on the server state
// as on any other; this header includes no server header.
// Thread-safety: every field is a concurrent map, an atomic or a structure with locks of its own;
// all may be used from any thread once the server state is shared.
#pragma once

#include <atomic>
#include <cstdint>

#include "kestrum-compiler/archiver_defaults.hpp"
#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-daemon/toolchain/compile_system_includes.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/driver_link_inputs.hpp"
#include "kestrum-daemon/toolchain/fast_path_maps.hpp"
#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-daemon/toolchain/response_files.hpp"
#include "kestrum-daemon/toolchain/side_effects.hpp"

namespace kestrum_daemon::toolchain {

struct ToolchainMemory {
  // The two fast paths of compile requests.
  FastKeyMap verified_contexts;
  RequestMap request_map;

  // Response files and precompiled headers. Neither map is emptied by `Clear` or by eviction.
  ResponseFileCache response_file_cache; // top-level response file -> its expansion
  PchSourceMap pch_sources;              // precompiled header -> its header source

  // Compile requests: the built-in include directories per compiler path, each behind a lock of
  // its own; which assembler each driver runs and which toolchain each rustc proxy selects.
  SystemIncludeDirs system_include_dirs;
  ToolIdentities tool_identities;

  // Link requests: the library directories and the files a driver adds, asked of the tools once
  // each; one lock per output directory around the side-effect detection of a link.
  kestrum_compiler::library_search::DefaultDirsCache link_library_dirs;
  DriverInputsCache link_driver_inputs;
  kestrum_compiler::ArchiverDefaults archiver_defaults; // whether an archiver zeroes its stamps
  DirectoryLocks link_dirs;

  // When a file the daemon adds to a run could last not be made was warned of (0: never).
  std::atomic<std::uint64_t> addition_warned_secs{0};
};

} // namespace kestrum_daemon::toolchain
