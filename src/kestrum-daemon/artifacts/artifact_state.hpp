// ArtifactState: what the daemon keeps of its cached artifacts in one record (the in-memory
// artifact table, the index store, the artifacts directory, the bytes of unfinished persist jobs,
// the permits that bound them, whether the start-up loading has finished, and whether a failure
// of the index store was already reported), plus the value records of the two fast-path maps.
// `ServerState` holds one ArtifactState and hands it out through an aliasing shared_ptr
// (`artifact_state` in server_state.hpp): jobs and tasks keep the whole server state alive
// through it.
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
#include "kestrum-fscache/env.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/semaphore.hpp"

namespace kestrum_daemon::artifacts {

// Persist bodies that may run at once.
inline constexpr std::size_t kPersistPermits = 8;

// A file as one stat saw it, or that it was absent: a fast path trusts a decision resting on the
// file only while a new stat finds the same identity.
struct FileIdentity {
  NormalizedPath path;
  std::optional<kestrum_fscache::FileStamp> stamp; // none: no file was there
  // False when the file changed while it was read: no decision may rest on it.
  bool usable = true;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Value of `verified_contexts`: the artifact a context key was last verified to produce.
struct FastKeyEntry {
  std::string artifact_key; // 64 lower-case hex digits, a key of `artifacts_map`
  std::chrono::steady_clock::time_point checked_at;
  // The change-journal clock the verifying request validated its inputs against.
  std::uint64_t clock = 0;
  // The compiler, its assembler and what chose a rustc toolchain, as the context key saw them.
  std::vector<FileIdentity> tools{};
};

// Value of `request_map`: what the request with that fingerprint was answered for.
struct RequestEntry {
  NormalizedPath source;
  NormalizedPath output;
  kestrum_hash::ContentHash context_key;
};

using FastKeyMap = platform::ConcurrentMap<kestrum_hash::ContentHash, FastKeyEntry>;
using RequestMap = platform::ConcurrentMap<kestrum_hash::ContentHash, RequestEntry>;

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
