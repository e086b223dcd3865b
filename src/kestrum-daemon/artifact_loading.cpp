#include "kestrum-daemon/artifact_loading.hpp"

#include <unistd.h>

#include "platform/log.hpp"

namespace kestrum_daemon::artifacts {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::server";

} // namespace

std::uint64_t load_artifact_index(ArtifactState& state) {
  if (!state.artifact_store) return migrate_legacy_artifacts(state);
  auto records = state.artifact_store->load_all();
  // An index that cannot be read is taken for an empty one.
  if (!records || records->empty()) return migrate_legacy_artifacts(state);
  for (auto& [key, record] : *records)
    state.artifacts_map.try_insert(key, CachedArtifact::from_index(std::move(record)));
  return records->size();
}

std::uint64_t migrate_legacy_artifacts(ArtifactState& state) {
  return keep_migrated(state, migrate_meta_files(state.artifacts_dir));
}

std::uint64_t keep_migrated(ArtifactState& state, std::vector<MigrationResult> results) {
  std::uint64_t count = 0;
  for (MigrationResult& r : results) {
    bool recorded = false;
    if (r.payloads_in_place && state.artifact_store) {
      auto inserted = state.artifact_store->insert(r.key, r.artifact.index);
      if (inserted)
        recorded = true;
      else
        report_store_failure(state, inserted.error().message());
    }
    if (recorded) {
      // The only copy of the artifact goes once its payloads and its record are in place.
      ::unlink(r.meta_path.path().c_str());
      ++count;
      // Hits read the payloads back from their files, as after a persist; a key the payload
      // reader refuses keeps them in memory.
      if (kestrum_artifact::is_handler_key(r.key)) r.artifact.payloads = nullptr;
    }
    state.artifacts_map.try_insert(r.key, std::move(r.artifact));
  }
  if (count != 0)
    platform::log::info(kTarget, "migrated legacy .meta files to vora index", {{"count", count}});
  return count;
}

eviction::DiskCollected run_disk_gc(ArtifactState& state, std::uint64_t budget,
                                    eviction::DiskRun run) {
  eviction::DiskCollected done =
      eviction::evict_disk_artifacts(state.artifacts_dir, state.artifacts_map, budget, run);
  if (!done.removed_keys.empty() && state.artifact_store) {
    auto removed = state.artifact_store->remove(done.removed_keys);
    if (!removed) report_store_failure(state, removed.error().message());
  }
  return done;
}

} // namespace kestrum_daemon::artifacts
