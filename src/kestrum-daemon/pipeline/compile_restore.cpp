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

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool matches(const ArtifactIndex& index, const PayloadList& payloads) {
  if (!payloads || payloads->size() != index.output_count()) return false;
  for (std::size_t i = 0; i < payloads->size(); ++i)
    if ((*payloads)[i].size() != index.output_sizes[i]) return false;
  return true;
}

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
  if (!matches(index, seen->payloads)) return {};

  const auto& names = *index.output_names;
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!single_component(names[i])) return {};
  bool damaged = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const NormalizedPath target = i == 0 ? request.output : request.sibling_dir.join(names[i]);
    const NormalizedPath payload =
        state.artifacts.artifacts_dir.join(kestrum_artifact::payload_file_name(request.key, i));
    std::optional<std::uint32_t> mode;
    if (index.output_modes) mode = (*index.output_modes)[i];
    const artifacts::PayloadProof proof{
        seen->seals.get(), i, index.verifiable() ? &(*index.payload_hashes)[i] : nullptr, reads};
    auto written =
        artifacts::write_cached_output(target, payload, (*seen->payloads)[i], mode, proof);
    if (!written) return {};
    // Outputs put in place before stay: the retry on the pool writes them again.
    if (*written == artifacts::Restored::Deferred) return {std::nullopt, true, lookup_ns};
    if (*written == artifacts::Restored::Damaged) damaged = true;
  }
  // This hit was served from checked bytes; the files on disk are not, and go with their record.
  if (damaged) artifacts::discard_damaged_artifact(state.artifacts, request.key, seen->identity);
  if (request.depfile && !write_client_depfile(*request.depfile, *index.dependencies,
                                               request.system_dirs, request.cwd))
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
