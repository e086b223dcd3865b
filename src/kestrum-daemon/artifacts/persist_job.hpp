// The persist job: after a miss, writes the new artifact's payload files and then its index
// record in the background, at most eight bodies at a time (one permit of the persist semaphore
// each, waiting jobs suspended and holding no thread). The record is stored only when every
// payload is whole in place, with the hash of every payload so that a file changed on disk is
// never served; afterwards the table entry drops its in-memory payloads (keeping the hashes) if
// it still holds the list the job wrote, so hits read them back from the files and check them.
// Thread-safety: one job per spawned task; the body runs on the blocking pool. Bodies of one key
// run one at a time, and a job whose artifact the entry no longer holds writes nothing, so the
// files and the record of a key always come from the one artifact the entry last held.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrum-artifact/store.hpp"
#include "kestrum-daemon/artifacts/artifact_state.hpp"
#include "kestrum-daemon/artifacts/persist_payloads.hpp"

namespace kestrum_daemon::artifacts {

// Where a job keeps the record of its artifact (the artifact index in the daemon). Both run on
// the blocking pool and give the error's display text on failure.
struct RecordIndex {
  // Removes the key's older record, if any, before the key's payload files are replaced: a crash
  // between the renames then leaves files of two runs under no record at all.
  std::function<std::expected<void, std::string>(const std::string&)> forget;
  // Stores the record once every payload is in place.
  std::function<std::expected<void, std::string>(const std::string&, const ArtifactIndex&)> record;
};

// The records kept in `store`.
RecordIndex store_records(std::shared_ptr<kestrum_artifact::ArtifactStore> store);

struct PersistInputs {
  std::string key; // a handler key
  ArtifactIndex index;
  PayloadList payloads;                // one buffer per output, the list the table entry holds
  std::shared_ptr<PayloadSeals> seals; // the entry's, sealed as each file is written
  PersistVariant variant = PersistVariant::Compile;
  std::shared_ptr<ArtifactState> state;
  PendingPersistGuard pending; // the payload bytes, released when the body ends
  RecordIndex record;
};

// Builds the inputs of a job for the artifact stored in the table under `key`, reserving its
// payload bytes in `pending_persist_bytes`.
PersistInputs persist_inputs(std::shared_ptr<ArtifactState> state, std::string key,
                             const CachedArtifact& artifact, PersistVariant variant,
                             RecordIndex record);

// Waits for a permit, runs the body on the blocking pool, releases both. A failure inside the
// body ends the job without further effect. A failing record store is reported once per process
// (`report_store_failure`); when the older record cannot be removed nothing is written.
asio::awaitable<void> persist_job(PersistInputs in);

} // namespace kestrum_daemon::artifacts
