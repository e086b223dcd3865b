// Client sessions: a build tool opens one before its compile requests, names it in each, may ask
// for its statistics and ends it after its build. `SessionManager` keeps the open sessions in a
// sharded concurrent map; sessions never expire and live until ended or the daemon exits.
// Thread-safety: every `SessionManager` operation and the record helpers may run concurrently
// from any thread; lookups take a shard's read lock, changes its write lock for the length of
// the operation. A `SessionStatsTracker` is changed only under its session's shard write lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrum-core/path.hpp"
#include "kestrum-protocol/records.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_depgraph {

using kestrum_core::NormalizedPath;
using SessionClock = std::chrono::steady_clock;

// A random version-4 UUID.
class SessionId {
public:
  // Draws 16 bytes from the kernel and sets the version and variant bits.
  static SessionId random();
  // Accepts the hyphenated form, 32 digits without hyphens, the hyphenated form in braces, and
  // the hyphenated form after "urn:uuid:"; hexadecimal digits of either case.
  static std::optional<SessionId> from_str(std::string_view text);
  static SessionId from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    SessionId id;
    id.bytes_ = bytes;
    return id;
  }

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  friend bool operator==(const SessionId&, const SessionId&) = default;
  template <typename H> friend H AbslHashValue(H h, const SessionId& id) {
    return H::combine(std::move(h), id.bytes_);
  }

private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct SessionStatsTracker {
  // Paths compare by their key, so spellings of one file count once.
  absl::flat_hash_set<NormalizedPath> unique_sources;
  std::uint64_t compilations = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t non_cacheable = 0;
  std::uint64_t errors = 0;
  std::uint64_t time_saved_ns = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;

  void record_hit(const NormalizedPath& source, std::uint64_t time_saved, std::uint64_t read);
  void record_miss(const NormalizedPath& source, std::uint64_t written);
  // The wire form, with the time since `created`; the tracker is unchanged.
  kestrum_protocol::SessionStats finalize(SessionClock::time_point created) const;
};

struct Session {
  std::uint32_t client_pid = 0;
  NormalizedPath working_dir;
  std::optional<NormalizedPath> log_file;
  std::optional<NormalizedPath> journal_path;
  SessionClock::time_point created;
  SessionClock::time_point last_touched;
  std::optional<SessionStatsTracker> stats;
};

enum class TrackStats { No, Yes };

class SessionManager {
public:
  // `timeout` is kept for the record; sessions never expire.
  explicit SessionManager(std::chrono::seconds timeout) : timeout_(timeout) {}

  SessionId create(std::uint32_t client_pid, NormalizedPath working_dir,
                   std::optional<NormalizedPath> log_file, TrackStats track_stats,
                   std::optional<NormalizedPath> journal_path);
  std::optional<Session> get(const SessionId& id) const;
  bool touch(const SessionId& id);
  bool exists(const SessionId& id) const;
  std::optional<Session> end(const SessionId& id);
  // The sum of the shard sizes, each read in turn: not a snapshot.
  std::size_t active_count() const;

  // Runs f(Session&) under the session's shard write lock; whether the session exists.
  template <typename F> bool update(const SessionId& id, F&& f) {
    return sessions_.write(id, std::forward<F>(f));
  }

  std::chrono::seconds timeout() const { return timeout_; }

private:
  platform::ConcurrentMap<SessionId, Session> sessions_;
  std::chrono::seconds timeout_;
};

// `record_hit` on the session's tracker, when it has one; whether the session exists.
bool record_session_hit(SessionManager& sessions, const SessionId& id, const NormalizedPath& source,
                        std::uint64_t time_saved_ns, std::uint64_t bytes_read);
// `record_miss` on the session's tracker, when it has one; whether the session exists.
bool record_session_miss(SessionManager& sessions, const SessionId& id,
                         const NormalizedPath& source, std::uint64_t bytes_written);

} // namespace kestrum_depgraph

template <> struct fmt::formatter<kestrum_depgraph::SessionId> : fmt::formatter<std::string> {
  auto format(const kestrum_depgraph::SessionId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};
