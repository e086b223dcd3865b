// Keeping what a compile produced: the inputs tracked and hashed after the run, the checks that
// the run saw the files that are about to be recorded (nothing changed while it ran, no clock
// macro makes the output depend on when it ran), the graph update that names the artifact key,
// and the artifact entered into the table with its persist job.
// Thread-safety: any number of stores at once; the hashing and stats run on the calling thread
// (call from the blocking pool), the table insert and the job spawn from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <asio/awaitable.hpp>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/pipeline/run_window.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "kestrum-fscache/env.hpp"
#include "kestrum-hash/hash_file_scan.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

using namespace toolchain;

using kestrum_core::NormalizedPath;

// The stat data each input's hash was proven against when it was hashed before the run.
using InputStamps = absl::flat_hash_map<NormalizedPath, kestrum_fscache::FileStamp>;

// What was true just before the compiler started.
struct BeforeRun {
  std::optional<kestrum_hash::ContentHash> source_hash;
  std::uint64_t clock = 0;                       // the change clock read just before the run
  std::chrono::system_clock::time_point started; // the wall clock just before the run
  // Inputs hashed before the run (the check of a known context), or null.
  const kestrum_depgraph::graph::CurrentHashes* hashed = nullptr;
  // The response files the request's arguments were expanded from, with the hashes they were
  // expanded at, or null.
  const std::vector<std::pair<std::string, kestrum_hash::ContentHash>>* response_files = nullptr;
  // The stat data of the inputs in `hashed` as they were hashed, or null.
  const InputStamps* stamps = nullptr;
  // The stat data of each of `response_files` just before the run (none where it had none).
  std::vector<std::optional<kestrum_fscache::FileStamp>> response_stamps{};
  // The watcher's view of the run, opened just before it; closed by the checks after it.
  RunWindow window{};
};

// The inputs of one compile after its run: hashed, with whether they may be recorded.
struct InputsAfterRun {
  std::vector<NormalizedPath> files; // source, resolved includes, force includes
  // The symbolic links on the inputs' paths and the files they led to: tracked, not hashed, and
  // their directories watched with the inputs', so a fast path can vouch for them.
  std::vector<NormalizedPath> link_entries;
  kestrum_depgraph::graph::CurrentHashes hashes;
  std::size_t failures = 0;
  kestrum_hash::ClockMacros clock_macros; // named by the source and every header, system ones too
  // Where the compile's header probes looked, and the shadowing candidates present.
  kestrum_depgraph::graph::Observed observed;
  // Why nothing may be stored (an input changed while the compiler ran, a header probe names no
  // header the text shows); none when it may.
  std::optional<std::string> changed_during_run;
  // Why the compiler's decisions rest on comparing files (`compared_files`); none when they do
  // not.
  std::optional<std::string> compares_files;
};

// Tracks, hashes (from `since`) and checks the inputs against `before`; the clock macros and
// header probes of every input count, system headers' too, and the probes are resolved with
// `context`'s search list. `places` are more places the tool looked at by name (rustc's other
// module candidates, native library places), recorded and checked as the probes' are.
InputsAfterRun hash_inputs_after_run(server::ServerState& state, const NormalizedPath& source,
                                     const kestrum_depgraph::scanner::ScanResult& deps,
                                     const std::vector<NormalizedPath>& force_includes,
                                     std::uint64_t since, const BeforeRun& before,
                                     const kestrum_depgraph::context::CompileContext& context,
                                     std::span<const NormalizedPath> places = {});

// Whether the clock macros a compile's inputs name make its output depend on when it ran, given
// the environment the compiler saw (its SOURCE_DATE_EPOCH) and the compiler's family; such an
// output must not be stored.
bool output_depends_on_clock(kestrum_hash::ClockMacros named,
                             std::span<const kestrum_depgraph::context::EnvVar> run_env,
                             kestrum_compiler::CompilerFamily family);

struct NewArtifact {
  std::vector<std::pair<std::string, platform::SharedBytes>> outputs; // name, bytes; primary first
  std::vector<NormalizedPath> output_paths;                           // where each was read
  platform::SharedBytes stdout_bytes;
  platform::SharedBytes stderr_bytes;
  std::optional<std::vector<std::string>> dependencies;
};

// Enters the artifact under `key` into the table (replacing any entry) and starts its persist
// job; returns the total size of its outputs.
asio::awaitable<std::uint64_t> store_artifact(server::ServerState& state,
                                              const kestrum_hash::ContentHash& key,
                                              NewArtifact artifact);

} // namespace kestrum_daemon::pipeline
