#include "kestrum-daemon/artifacts/artifact_loading.hpp"

#include <unistd.h>

#include <filesystem>
#include <shared_mutex>

#include <tbb/parallel_for_each.h>

#include "platform/log.hpp"

namespace kestrum_daemon::artifacts {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::artifacts";

} // namespace

std::uint64_t load_artifact_index(ArtifactState& state) {
  if (!state.artifact_store) return migrate_legacy_artifacts(state);
  auto records = state.artifact_store->load_all();
  // An index that cannot be read is taken for an empty one.
  if (!records || records->empty()) return migrate_legacy_artifacts(state);
  std::uint64_t loaded = 0;
  for (auto& [key, record] : *records) {
    // A record of an older daemon holds no payload hashes: its files cannot be checked, so it
    // is taken for absent, and the next miss of its key stores the artifact anew.
    if (!record.verifiable()) continue;
    state.artifacts_map.try_insert(key, CachedArtifact::from_index(std::move(record)));
    ++loaded;
  }
  return loaded;
}

std::uint64_t migrate_legacy_artifacts(ArtifactState& state) {
  return keep_migrated(state, migrate_meta_files(state.artifacts_dir));
}

std::uint64_t keep_migrated(ArtifactState& state, std::vector<MigrationResult> results) {
  std::uint64_t count = 0;
  for (MigrationResult& r : results) {
    bool recorded = false;
    // The hashes are those of the legacy file's own bytes: a payload file already in place that
    // holds others is refused when it is read.
    if (r.artifact.payloads) r.artifact.index.seal_payloads(*r.artifact.payloads);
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

DiskCollected run_disk_gc(ArtifactState& state, std::uint64_t budget, DiskRun run) {
  DiskCollected done = evict_disk_artifacts(state.artifacts_dir, state.artifacts_map, budget, run);
  if (!done.removed_keys.empty() && state.artifact_store) {
    auto removed = state.artifact_store->remove(done.removed_keys);
    if (!removed) report_store_failure(state, removed.error().message());
  }
  return done;
}

void discard_damaged_artifact(ArtifactState& state, const std::string& key, const void* identity) {
  platform::log::warn(kTarget, "cached artifact damaged on disk, removed", {{"key", key}});
  // Whoever holds the key's persist lock is writing a new artifact's files and record: they are
  // that artifact's, and stay.
  const KeyLocks::Held one_at_a_time(state.persisting_keys, key);
  const std::optional<CachedArtifact> removed = state.artifacts_map.remove_if(
      key, [&](const CachedArtifact& a) { return a.identity() == identity; });
  if (!removed) return;
  for (std::size_t i = 0; i < removed->index.output_count(); ++i)
    ::unlink(state.artifacts_dir.join(kestrum_artifact::payload_file_name(key, i)).path().c_str());
  if (state.artifact_store) {
    const std::string keys[] = {key};
    if (auto removed = state.artifact_store->remove(keys); !removed)
      report_store_failure(state, removed.error().message());
  }
}

void clear_kept_artifacts(ArtifactState& state) {
  const std::unique_lock no_persist_midway(state.clearing);
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(state.artifacts_dir.fs_path(), ec), end;
       !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // unlink, not remove: a subdirectory stays.
  tbb::parallel_for_each(entries.begin(), entries.end(),
                         [](const std::filesystem::path& p) { ::unlink(p.c_str()); });
  if (state.artifact_store) (void)state.artifact_store->clear();
}

} // namespace kestrum_daemon::artifacts
