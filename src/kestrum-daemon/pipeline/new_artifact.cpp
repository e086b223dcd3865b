#include "kestrum-daemon/pipeline/new_artifact.hpp"

#include <memory>

#include "kestrum-daemon/artifacts/persist_job.hpp"
#include "kestrum-daemon/server/task_set.hpp"

namespace kestrum_daemon::pipeline {
namespace {

artifacts::RecordIndex records_of(const artifacts::ArtifactState& state) {
  if (state.artifact_store) return artifacts::store_records(state.artifact_store);
  // No index (a state no server bound): nothing to forget, and every record fails, said once, so
  // an artifact that will not survive a restart is never taken for kept.
  return {
      [](const std::string&) -> std::expected<void, std::string> { return {}; },
      [](const std::string&, const artifacts::ArtifactIndex&) -> std::expected<void, std::string> {
        return std::unexpected("no artifact index is open");
      }};
}

} // namespace

void store_new_artifact(server::ServerState& state, std::string key,
                        artifacts::CachedArtifact artifact, artifacts::PersistVariant variant) {
  std::shared_ptr<artifacts::ArtifactState> handle =
      server::artifact_state(state.shared_from_this());
  artifacts::PersistInputs inputs =
      artifacts::persist_inputs(handle, key, artifact, variant, records_of(*handle));
  handle->artifacts_map.insert(std::move(key), std::move(artifact));
  // A job never started (the daemon is stopping) releases its pending bytes with its inputs.
  state.tasks->spawn([in = std::make_shared<artifacts::PersistInputs>(std::move(inputs))] {
    return artifacts::persist_job(std::move(*in));
  });
}

} // namespace kestrum_daemon::pipeline
