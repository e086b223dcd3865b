/*
 * Builds table entries from an index record or from a tool run's outputs, and moves output bytes
 * between memory and the payload files. A hit first copies a snapshot out of the map, reads and
 * hashes the files outside any map call, then goes back into the map to store the list. Since the
 * entry may have changed in between, each write back compares the identity or the list pointer
 * seen earlier with what the entry holds now. After a persist job the bytes leave the entry and
 * hashes take their place, so the next hit goes through the files again.
 */
#include "kestrum-daemon/artifacts/cached_artifact.hpp"

#include <sys/stat.h>

#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::artifacts {

// The seal count and the output buffers are taken from `index` before the last step moves it into
// the entry; moving it earlier would leave them reading a moved-from record.
CachedArtifact CachedArtifact::from_index(ArtifactIndex index) {
  CachedArtifact a;
  a.seals = std::make_shared<PayloadSeals>(index.output_count());
  a.stdout_bytes = index.stdout_bytes;
  a.stderr_bytes = index.stderr_bytes;
  a.index = std::move(index);
  return a;
}

// Names, sizes and buffers are gathered in one pass, so position i means the same output in all
// three lists and in the seals.
CachedArtifact CachedArtifact::from_artifact_data(const kestrum_protocol::ArtifactData& data,
                                                  std::optional<std::vector<std::uint32_t>> modes) {
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  auto payloads = std::make_shared<std::vector<SharedBytes>>();
  names.reserve(data.outputs.size());
  sizes.reserve(data.outputs.size());
  payloads->reserve(data.outputs.size());
  for (const kestrum_protocol::ArtifactOutput& out : data.outputs) {
    names.push_back(out.name);
    sizes.push_back(out.data.size());
    payloads->push_back(out.data);
  }
  CachedArtifact a;
  a.index = ArtifactIndex::create(std::move(names), std::move(sizes), data.stdout_bytes,
                                  data.stderr_bytes, data.exit_code, std::move(modes));
  a.stdout_bytes = data.stdout_bytes;
  a.stderr_bytes = data.stderr_bytes;
  a.payloads = std::move(payloads);
  a.seals = std::make_shared<PayloadSeals>(a.index.output_count());
  return a;
}

// All or nothing: the first output that is missing or does not match its hash ends the load, and
// the bytes read so far are dropped.
std::expected<PayloadList, PayloadFault> load_payloads(const NormalizedPath& dir,
                                                       const std::string& key,
                                                       const ArtifactIndex& index,
                                                       PayloadSeals* seals) {
  // Checked before any file is opened, so a key of another form never becomes part of a file name.
  if (!kestrum_artifact::is_handler_key(key) || !index.verifiable())
    return std::unexpected(PayloadFault::Missing);
  auto list = std::make_shared<std::vector<SharedBytes>>();
  list->reserve(index.output_count());
  std::vector<struct stat> seen(index.output_count());
  for (std::size_t i = 0; i < index.output_count(); ++i) {
    std::optional<SharedBytes> bytes = read_payload(dir, key, i, index.output_sizes[i], &seen[i]);
    if (!bytes) return std::unexpected(PayloadFault::Missing);
    if (kestrum_hash::hash_bytes(bytes->span()) != (*index.payload_hashes)[i])
      return std::unexpected(PayloadFault::Damaged);
    list->push_back(std::move(*bytes));
  }
  // Sealing waits until every file has passed, so a failed load leaves `seals` untouched.
  if (seals)
    for (std::size_t i = 0; i < seen.size(); ++i) seals->seal(i, seen[i]);
  return list;
}

namespace {

struct Snapshot {
  PayloadList payloads;
  ArtifactIndex index;
  const void* identity = nullptr;
  std::shared_ptr<PayloadSeals> seals;
};

// Copies what a reader needs in one map read, so payloads, record, identity and seals all belong
// to the same entry.
std::optional<Snapshot> snapshot(ArtifactMap& map, const std::string& key) {
  return map.read(key, [](const CachedArtifact& a) {
    return Snapshot{a.payloads, a.index, a.identity(), a.seals};
  });
}

} // namespace

std::expected<PayloadList, PayloadFault>
reload_payloads(ArtifactMap& map, const NormalizedPath& dir, const std::string& key) {
  std::optional<Snapshot> seen = snapshot(map, key);
  if (!seen) return std::unexpected(PayloadFault::Missing);
  if (seen->payloads) return seen->payloads;
  std::expected<PayloadList, PayloadFault> loaded =
      load_payloads(dir, key, seen->index, seen->seals.get());
  if (!loaded) return loaded;
  // The answer is the entry's list, not necessarily the one just read: two readers loading at once
  // both end up with the list stored first.
  std::optional<PayloadList> held = adopt_loaded_payloads(map, key, seen->identity, *loaded);
  if (!held) return std::unexpected(PayloadFault::Missing);
  return *held;
}

bool store_loaded_payloads(ArtifactMap& map, const std::string& key, const void* identity,
                           const PayloadList& loaded) {
  const std::optional<bool> stored = map.write(key, [&](CachedArtifact& a) {
    if (a.identity() != identity || a.payloads) return false;
    a.payloads = loaded;
    return true;
  });
  // No value means the key had no entry, which counts as not stored.
  return stored.value_or(false);
}

std::optional<PayloadList> adopt_loaded_payloads(ArtifactMap& map, const std::string& key,
                                                 const void* identity, const PayloadList& loaded) {
  // A replaced entry yields a null list and an absent one yields no value; both become `nullopt`
  // below.
  const std::optional<PayloadList> held = map.write(key, [&](CachedArtifact& a) -> PayloadList {
    if (a.identity() != identity) return nullptr;
    if (!a.payloads) a.payloads = loaded;
    return a.payloads;
  });
  if (!held || !*held) return std::nullopt;
  return *held;
}

// Parameters are taken by value so that they live in the coroutine frame; the blocking job refers
// to them while this coroutine is suspended.
asio::awaitable<std::expected<PayloadList, PayloadFault>>
ensure_payloads(std::shared_ptr<ArtifactMap> map, NormalizedPath dir, std::string key) {
  std::optional<Snapshot> seen = snapshot(*map, key);
  if (!seen) co_return std::unexpected(PayloadFault::Missing);
  if (seen->payloads) co_return seen->payloads;
  std::expected<PayloadList, PayloadFault> loaded =
      co_await platform::run_blocking([&] { return reload_payloads(*map, dir, key); });
  co_return loaded;
}

bool drop_persisted_payloads(ArtifactMap& map, const std::string& key, const PayloadList& written,
                             const std::vector<kestrum_hash::ContentHash>& hashes) {
  const std::optional<bool> dropped = map.write(key, [&](CachedArtifact& a) {
    // Lists are compared by pointer, not by content. The null check matters because an entry
    // without payloads would otherwise equal a null `written`.
    if (!written || a.payloads != written || hashes.size() != a.index.output_count()) return false;
    // Hashes go in and bytes go out within one map write, so no reader finds the entry with
    // neither.
    a.index.payload_hashes = hashes;
    a.payloads.reset();
    return true;
  });
  return dropped.value_or(false);
}

} // namespace kestrum_daemon::artifacts
