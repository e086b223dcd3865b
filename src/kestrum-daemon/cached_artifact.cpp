/*
 * Builds in-memory cache entries and moves their payload bytes in and out of the shared map. An
 * entry can hold its index without its payloads; loading then takes a snapshot, reads the files
 * outside the map's callbacks, and writes the list back if the entry's identity is still the one
 * seen. Payloads can be dropped again once they are written, and a later request reloads them from
 * disk.
 */
#include "kestrum-daemon/cached_artifact.hpp"

#include "kestrum-daemon/payload_files.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::artifacts {

// Payloads stay unset, so the first user has to load them. The output texts are copied before the
// index is moved away.
CachedArtifact CachedArtifact::from_index(ArtifactIndex index) {
  CachedArtifact a;
  a.stdout_bytes = index.stdout_bytes;
  a.stderr_bytes = index.stderr_bytes;
  a.index = std::move(index);
  return a;
}

// Names, sizes and payloads are filled in one pass, so position i means the same output in all
// three.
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
  return a;
}

std::optional<PayloadList> load_payloads(const NormalizedPath& dir, const std::string& key,
                                         const ArtifactIndex& index) {
  // The key becomes part of the payload file names, so a malformed one is turned away before any
  // path is built.
  if (!kestrum_artifact::is_handler_key(key)) return std::nullopt;
  auto list = std::make_shared<std::vector<SharedBytes>>();
  list->reserve(index.output_count());
  for (std::size_t i = 0; i < index.output_count(); ++i) {
    std::optional<SharedBytes> bytes = read_payload(dir, key, i, index.output_sizes[i]);
    // All or nothing: one unreadable payload fails the load, so a list never has gaps.
    if (!bytes) return std::nullopt;
    list->push_back(std::move(*bytes));
  }
  return list;
}

namespace {

struct Snapshot {
  PayloadList payloads;
  ArtifactIndex index;
  // Compared later to detect that the entry was replaced while the files were being read.
  const void* identity = nullptr;
};

std::optional<Snapshot> snapshot(ArtifactMap& map, const std::string& key) {
  return map.read(key, [](const CachedArtifact& a) {
    return Snapshot{a.payloads, a.index, a.identity()};
  });
}

} // namespace

std::optional<PayloadList> reload_payloads(ArtifactMap& map, const NormalizedPath& dir,
                                           const std::string& key) {
  std::optional<Snapshot> seen = snapshot(map, key);
  if (!seen) return std::nullopt;
  if (seen->payloads) return seen->payloads;
  std::optional<PayloadList> loaded = load_payloads(dir, key, seen->index);
  if (!loaded) return std::nullopt;
  // Another thread may have filled or replaced the entry during the read, so the map decides which
  // list is returned.
  return adopt_loaded_payloads(map, key, seen->identity, *loaded);
}

bool store_loaded_payloads(ArtifactMap& map, const std::string& key, const void* identity,
                           const PayloadList& loaded) {
  const std::optional<bool> stored = map.write(key, [&](CachedArtifact& a) {
    // Bytes loaded for a replaced entry must not be attached to its successor, and a list already
    // there stays.
    if (a.identity() != identity || a.payloads) return false;
    a.payloads = loaded;
    return true;
  });
  return stored.value_or(false);
}

std::optional<PayloadList> adopt_loaded_payloads(ArtifactMap& map, const std::string& key,
                                                 const void* identity, const PayloadList& loaded) {
  const std::optional<PayloadList> held = map.write(key, [&](CachedArtifact& a) -> PayloadList {
    if (a.identity() != identity) return nullptr;
    // The first list stored wins, so callers that loaded at the same time end up sharing one copy.
    if (!a.payloads) a.payloads = loaded;
    return a.payloads;
  });
  // A missing key and a replaced entry both come out as no payloads.
  if (!held || !*held) return std::nullopt;
  return *held;
}

// Parameters are taken by value so that they live in the coroutine frame across the suspension.
asio::awaitable<std::optional<PayloadList>> ensure_payloads(std::shared_ptr<ArtifactMap> map,
                                                            NormalizedPath dir, std::string key) {
  std::optional<Snapshot> seen = snapshot(*map, key);
  if (!seen) co_return std::nullopt;
  if (seen->payloads) co_return seen->payloads;
  // File reads go to the blocking pool. Capturing by reference works because the frame stays
  // suspended until the call is done.
  std::optional<PayloadList> loaded =
      co_await platform::run_blocking([&] { return reload_payloads(*map, dir, key); });
  co_return loaded;
}

bool drop_persisted_payloads(ArtifactMap& map, const std::string& key, const PayloadList& written) {
  const std::optional<bool> dropped = map.write(key, [&](CachedArtifact& a) {
    // Compares the list pointers, not the bytes. A null list is refused first, as it would equal
    // an entry whose payloads are already unset.
    if (!written || a.payloads != written) return false;
    a.payloads.reset();
    return true;
  });
  return dropped.value_or(false);
}

} // namespace kestrum_daemon::artifacts
