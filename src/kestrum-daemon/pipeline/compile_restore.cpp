#include "kestrum-daemon/pipeline/compile_restore.hpp"

#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::pipeline {
namespace {

using artifacts::ArtifactIndex;
using artifacts::CachedArtifact;
using artifacts::PayloadList;

std::uint64_t ns_between(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// A restore that may end early, before it wrote anything, because checking a payload file needs
// a read the calling thread must not do.
struct Attempt {
  std::optional<Served> served;
  bool needs_reads = false;
  std::uint64_t lookup_ns = 0; // the time spent looking the key up
};

// `earlier_lookup_ns`: the time an earlier attempt spent looking the key up already.
Attempt try_restore(server::ServerState& state, const RestoreRequest& request,
                    artifacts::PayloadProof::Reads reads, std::uint64_t earlier_lookup_ns) {
  auto& map = state.artifacts.artifacts_map;
  const auto lookup_start = std::chrono::steady_clock::now();
  struct Seen {
    ArtifactIndex index;
    PayloadList payloads;
    const void* identity = nullptr;
    std::shared_ptr<artifacts::PayloadSeals> seals;
  };
  std::optional<Seen> seen = map.write(request.key, [](CachedArtifact& a) {
    a.last_access = std::chrono::steady_clock::now();
    return Seen{a.index, a.payloads, a.identity(), a.seals};
  });
  const std::uint64_t lookup_ns =
      earlier_lookup_ns + ns_between(lookup_start, std::chrono::steady_clock::now());
  if (!seen) return {};
  const ArtifactIndex& index = seen->index;
  if (request.depfile && !index.dependencies) return {};
  if (!seen->payloads) {
    if (reads == artifacts::PayloadProof::Reads::Deferred) return {std::nullopt, true, lookup_ns};
    auto loaded = artifacts::reload_payloads(map, state.artifacts.artifacts_dir, request.key);
    if (!loaded) {
      if (loaded.error() == artifacts::PayloadFault::Damaged)
        artifacts::discard_damaged_artifact(state.artifacts, request.key, seen->identity);
      return {};
    }
    seen->payloads = *loaded;
  }
  const auto targets =
      artifacts::output_targets(request.output, request.sibling_dir, *index.output_names);
  if (!targets || !seen->payloads) return {};
  // A depfile the compiler could not write fails the plain line before it makes the object: the
  // line then runs, and fails as it does.
  if (request.depfile && !artifacts::writable_in_place(request.depfile->path)) return {};
  auto restored = artifacts::restore_outputs(
      *targets, state.artifacts.artifacts_dir, request.key, index, *seen->payloads,
      seen->seals.get(), reads, request.peer, [](std::size_t) { return artifacts::Placing::Link; });
  if (!restored) return {};
  if (*restored == artifacts::Restored::Deferred) return {std::nullopt, true, lookup_ns};
  const bool damaged = *restored == artifacts::Restored::Damaged;
  // This hit was served from checked bytes; the files on disk are not, and go with their record.
  if (damaged) artifacts::discard_damaged_artifact(state.artifacts, request.key, seen->identity);
  if (request.depfile && !write_client_depfile(*request.depfile, *index.dependencies,
                                               request.system_dirs, request.cwd, request.peer))
    return {};
  return {
      Served{index.exit_code, index.stdout_bytes, index.stderr_bytes, index.total_size, lookup_ns}};
}

} // namespace

std::optional<Served> restore_artifact_now(server::ServerState& state,
                                           const RestoreRequest& request) {
  return try_restore(state, request, artifacts::PayloadProof::Reads::Allowed, 0).served;
}

asio::awaitable<std::optional<Served>> restore_artifact(server::ServerState& state,
                                                        RestoreRequest request) {
  // Bytes in memory and payload files the seals vouch for: the restore is a link per output,
  // cheaper than a hop to the pool.
  Attempt here = try_restore(state, request, artifacts::PayloadProof::Reads::Deferred, 0);
  if (!here.needs_reads) co_return here.served;
  const std::uint64_t lookup_ns = here.lookup_ns;
  co_return co_await platform::run_blocking([&state, &request, lookup_ns] {
    return try_restore(state, request, artifacts::PayloadProof::Reads::Allowed, lookup_ns).served;
  });
}

} // namespace kestrum_daemon::pipeline
