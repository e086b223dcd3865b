#include "kestrum-daemon/artifacts/persist_job.hpp"

#include <shared_mutex>

#include "kestrum-daemon/artifacts/cache_folder.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/panic.hpp"

namespace kestrum_daemon::artifacts {

namespace {

bool entry_holds(const ArtifactMap& map, const std::string& key, const PayloadList& payloads) {
  return map.read(key, [&](const CachedArtifact& a) { return a.payloads == payloads; })
      .value_or(false);
}

} // namespace

RecordIndex store_records(std::shared_ptr<kestrum_artifact::ArtifactStore> store) {
  RecordIndex out;
  out.forget = [store](const std::string& key) -> std::expected<void, std::string> {
    // A read first: most keys have no older record, and a read costs no commit.
    auto stored = store->contains(key);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return {};
    const std::string keys[] = {key};
    if (auto removed = store->remove(keys); !removed)
      return std::unexpected(removed.error().message());
    return {};
  };
  out.record = [store](const std::string& key,
                       const ArtifactIndex& index) -> std::expected<void, std::string> {
    if (auto stored = store->insert(key, index); !stored)
      return std::unexpected(stored.error().message());
    return {};
  };
  return out;
}

PersistInputs persist_inputs(std::shared_ptr<ArtifactState> state, std::string key,
                             const CachedArtifact& artifact, PersistVariant variant,
                             RecordIndex record) {
  KESTRUM_INVARIANT(artifact.payloads != nullptr, "persisting an artifact without payloads");
  std::uint64_t bytes = 0;
  for (const SharedBytes& b : *artifact.payloads) bytes += b.size();
  PendingPersistGuard pending(state, bytes);
  return PersistInputs{std::move(key), artifact.index,   artifact.payloads,  artifact.seals,
                       variant,        std::move(state), std::move(pending), std::move(record)};
}

asio::awaitable<void> persist_job(PersistInputs in) {
  platform::Semaphore::Permit permit = co_await in.state->persist_semaphore->acquire();
  auto body = [&in] {
    // A folder removed under the daemon is made again first; this artifact went with it.
    if (renew_removed_cache_folder(*in.state)) return false;
    const KeyLocks::Held one_at_a_time(in.state->persisting_keys, in.key);
    const std::shared_lock not_while_clearing(in.state->clearing);
    // A newer artifact replaced the entry (its own job writes it), or the entry is gone: writing
    // this one now would leave files or a record of another artifact than the entry holds.
    if (!entry_holds(in.state->artifacts_map, in.key, in.payloads)) return false;
    if (std::expected<void, std::string> forgot = in.record.forget(in.key); !forgot) {
      report_store_failure(*in.state, forgot.error());
      return false;
    }
    in.index.seal_payloads(*in.payloads);
    if (!write_artifact_payloads(in.state->artifacts_dir, in.key, in.index, *in.payloads,
                                 in.variant, in.seals.get()))
      return false;
    std::expected<void, std::string> recorded = in.record.record(in.key, in.index);
    if (!recorded) {
      report_store_failure(*in.state, recorded.error());
      return false;
    }
    return true;
  };
  bool stored = false;
  try {
    stored = co_await platform::run_blocking(body);
  } catch (const platform::JobPanicked&) {
    // Reported at the job boundary; the job ends without further effect.
  }
  in.pending.release();
  if (stored)
    drop_persisted_payloads(in.state->artifacts_map, in.key, in.payloads, *in.index.payload_hashes);
}

} // namespace kestrum_daemon::artifacts
