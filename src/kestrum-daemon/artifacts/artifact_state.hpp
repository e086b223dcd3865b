// ArtifactState: what the daemon keeps of its cached artifacts in one record (the in-memory
// artifact table, the index store, the artifacts directory, the bytes of unfinished persist jobs,
// the permits that bound them, whether the start-up loading has finished, and whether a failure
// of the index store was already reported). `ServerState` holds one ArtifactState and hands it
// out through an aliasing shared_ptr (`artifact_state` in server_state.hpp): jobs and tasks keep
// the whole server state alive through it.
// Thread-safety: every field is a concurrent map, an atomic, a lock set or set once at bind; all
// may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-artifact/store.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/cached_artifact.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/semaphore.hpp"

namespace kestrum_daemon::artifacts {

// Persist bodies that may run at once.
inline constexpr std::size_t kPersistPermits = 8;

// A lock per key, held by at most one thread at a time; blocks (call from the blocking pool).
class KeyLocks {
public:
  class Held {
  public:
    Held(KeyLocks& locks, std::string key);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    KeyLocks& locks_;
    std::string key_;
  };

private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
};

struct ArtifactState {
  ArtifactMap artifacts_map;
  NormalizedPath artifacts_dir; // set at bind, never changed after
  // The artifact index, opened at bind (none only in tests that keep no records).
  std::shared_ptr<kestrum_artifact::ArtifactStore> artifact_store;
  std::atomic<std::uint64_t> pending_persist_bytes{0};
  std::shared_ptr<platform::Semaphore> persist_semaphore =
      std::make_shared<platform::Semaphore>(kPersistPermits);
  std::atomic<bool> artifacts_loaded{false};
  // Set by the first failure to write the artifact index in this process.
  std::atomic<bool> store_failure_reported{false};
  // Keys whose persist body is running: bodies of one key run one after the other, so the files
  // and the record of a key come from one artifact. Other keys never wait.
  KeyLocks persisting_keys;
  // Held shared by a persist body from its entry check to its record, and exclusively while a
  // clear empties the directory and the index: a body that found its entry before the clear
  // emptied the table finishes first, so the clear takes its files and record with it.
  std::shared_mutex clearing;
  // How many times a removed cache folder was made again in this process: what else the daemon
  // keeps of the removed folder (its graph, its fast paths) is forgotten once per renewal.
  std::atomic<std::uint64_t> folder_renewals{0};
};

// Logs "failed to write artifact index: {error} — new artifacts will not survive a restart" the
// first time it is called for `state`; later calls log nothing. Returns whether it logged.
bool report_store_failure(ArtifactState& state, std::string_view error);

// Holds `bytes` in `pending_persist_bytes` from construction until release or destruction,
// subtracting exactly once.
class PendingPersistGuard {
public:
  PendingPersistGuard(std::shared_ptr<ArtifactState> state, std::uint64_t bytes);
  ~PendingPersistGuard() { release(); }
  PendingPersistGuard(PendingPersistGuard&& other) noexcept;
  PendingPersistGuard& operator=(PendingPersistGuard&&) = delete;
  PendingPersistGuard(const PendingPersistGuard&) = delete;
  void release();

private:
  std::shared_ptr<ArtifactState> state_;
  std::uint64_t bytes_ = 0;
};

} // namespace kestrum_daemon::artifacts
