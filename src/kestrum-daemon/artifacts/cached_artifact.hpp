// CachedArtifact: an artifact as the in-memory artifact table holds it (its index record, the
// instant of its last hit, and its output bytes once loaded), and the loading of those bytes
// from the payload files on a hit. Payload files are read with no lock of the table held: the
// list read is stored only when the entry is still the one it was read for.
// Thread-safety: a CachedArtifact is a value guarded by its map shard; the functions that take
// the map may run on any thread (`reload_payloads` blocks: call it from the blocking pool, or
// `co_await ensure_payloads`, which goes there only when the bytes are not in memory).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-artifact/artifact_index.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/payload_seals.hpp"
#include "kestrum-protocol/records.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::artifacts {

using kestrum_artifact::ArtifactIndex;
using kestrum_core::NormalizedPath;
using platform::SharedBytes;

// The outputs' bytes, one buffer per output name, in order.
using PayloadList = std::shared_ptr<const std::vector<SharedBytes>>;

struct CachedArtifact {
  ArtifactIndex index;
  std::chrono::steady_clock::time_point last_access = std::chrono::steady_clock::now();
  SharedBytes stdout_bytes; // the same buffer as index.stdout_bytes
  SharedBytes stderr_bytes; // the same buffer as index.stderr_bytes
  PayloadList payloads;     // null until loaded
  // The identities under which the payload files were last known to hold the stored bytes;
  // shared by every copy of this entry.
  std::shared_ptr<PayloadSeals> seals = std::make_shared<PayloadSeals>(0);

  // An artifact read from the index: payloads absent.
  static CachedArtifact from_index(ArtifactIndex index);
  // An artifact a tool run produced: payloads present, sharing the data's buffers. `modes`
  // (the outputs' `st_mode`, one per output) are kept as permission bits when given.
  static CachedArtifact from_artifact_data(const kestrum_protocol::ArtifactData& data,
                                           std::optional<std::vector<std::uint32_t>> modes);

  std::uint64_t total_size() const { return index.total_size; }
  // Identifies this entry across copies: every constructed artifact has its own name list.
  const void* identity() const { return index.output_names.get(); }
};

using ArtifactMap = platform::ConcurrentMap<std::string, CachedArtifact>;

// Why the payloads of an artifact cannot be served.
enum class PayloadFault {
  Missing, // no entry, a record that cannot be checked, or a file missing or not of its size
  Damaged, // a file of the recorded size whose bytes do not hash to the record's hash
};

// Reads every payload of `index` from the files of `key` (a handler key: 64 lower-case hex
// digits) in `dir` and checks each against the record's hash, sealing each file in `seals`
// (when given) with the identity it had when read. A record without hashes is never trusted.
std::expected<PayloadList, PayloadFault> load_payloads(const NormalizedPath& dir,
                                                       const std::string& key,
                                                       const ArtifactIndex& index,
                                                       PayloadSeals* seals = nullptr);

// The entry's payloads: from memory when present; otherwise read and checked from the files with
// no shard lock held and stored into the entry only if the entry is still the same artifact
// without payloads. Blocks on file reads.
std::expected<PayloadList, PayloadFault>
reload_payloads(ArtifactMap& map, const NormalizedPath& dir, const std::string& key);

// Stores `loaded` into the entry of `key` only when it is still the artifact `identity` names
// and holds no payloads; returns whether it stored them.
bool store_loaded_payloads(ArtifactMap& map, const std::string& key, const void* identity,
                           const PayloadList& loaded);

// Like `store_loaded_payloads`, but answers with the list the entry holds afterwards while it is
// still the artifact `identity` names (`loaded`, or what another reader stored first); none once
// the entry was replaced or removed, as bytes read meanwhile may then be partly another
// artifact's files.
std::optional<PayloadList> adopt_loaded_payloads(ArtifactMap& map, const std::string& key,
                                                 const void* identity, const PayloadList& loaded);

// `reload_payloads` from a runtime task: the file reads run on the blocking pool.
asio::awaitable<std::expected<PayloadList, PayloadFault>>
ensure_payloads(std::shared_ptr<ArtifactMap> map, NormalizedPath dir, std::string key);

// After a persist job wrote `written` and recorded `hashes` for them: drops the entry's payloads
// if it still holds exactly that list, keeping the hashes that check the files from now on, so
// that later hits read the files instead of keeping the bytes in memory. Returns whether it
// dropped them.
bool drop_persisted_payloads(ArtifactMap& map, const std::string& key, const PayloadList& written,
                             const std::vector<kestrum_hash::ContentHash>& hashes);

} // namespace kestrum_daemon::artifacts
