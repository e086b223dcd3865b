/*
 * Converts session ids between text and 16 bytes, and keeps the open sessions with their counters
 * in one shared map. An id drawn in `create` is the key for every later call until `end` removes
 * the entry. Hits and misses reach a session's tracker through `update`, which holds the shard's
 * write lock while the counters change. `finalize` then turns the raw totals into the wire record,
 * given the session's creation time.
 */
#include "kestrum-depgraph/session.hpp"

#include "platform/random.hpp"

namespace kestrum_depgraph {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with Hyphens::Yes a hyphen after digits 8, 12, 16 and 20.
enum class Hyphens { Yes, No };
// `i` walks the text and `digit` counts only hexadecimal digits, so the hyphen places are text
// indexes that include earlier hyphens: the one after digit 12 stands at 13.
std::optional<SessionId> parse_digits(std::string_view text, Hyphens hyphens) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens == Hyphens::Yes && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    // The bound on `digit` keeps `digit / 2` inside the 16 bytes whatever the length of the text.
    if (v < 0 || digit >= 32) return std::nullopt;
    // The first digit of a pair fills the high half: "4f" gives 0x40, then 0x40 | 0x0f = 0x4f.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return SessionId::from_bytes(bytes);
}

} // namespace

SessionId SessionId::random() {
  std::array<std::uint8_t, 16> bytes{};
  platform::random_bytes(bytes); // panics when the kernel's source fails
  // The high half of byte 6 becomes the version, so 0xab turns into 0x4b; the top two bits of byte
  // 8 become 10, so 0xff turns into 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return from_bytes(bytes);
}

std::optional<SessionId> SessionId::from_str(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, Hyphens::No);
  if (text.size() == 36) return parse_digits(text, Hyphens::Yes);
  // The length is tested first, so `front` and `back` never see an empty text.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), Hyphens::Yes);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return parse_digits(text.substr(kUrn.size()), Hyphens::Yes);
  return std::nullopt;
}

std::string SessionId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // These are byte indexes: two digits a byte puts the hyphens after digits 8, 12, 16 and 20, as
    // `parse_digits` expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

void SessionStatsTracker::record_hit(const NormalizedPath& source, std::uint64_t time_saved,
                                     std::uint64_t read) {
  ++compilations;
  ++hits;
  time_saved_ns += time_saved;
  unique_sources.insert(source);
  bytes_read += read;
}

void SessionStatsTracker::record_miss(const NormalizedPath& source, std::uint64_t written) {
  ++compilations;
  ++misses;
  unique_sources.insert(source);
  bytes_written += written;
}

kestrum_protocol::SessionStats
SessionStatsTracker::finalize(SessionClock::time_point created) const {
  const auto elapsed = SessionClock::now() - created;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  kestrum_protocol::SessionStats s;
  // Whole seconds and the remainder are converted apart: 2.0157 s gives 2 * 1000 + 15 = 2015 ms,
  // the rest cut off.
  s.duration_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                  static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  s.compilations = compilations;
  s.hits = hits;
  s.misses = misses;
  s.non_cacheable = non_cacheable;
  s.errors = errors;
  // Rounding down happens once, on the total: three hits saving 400,000 ns each report 1 ms, not
  // 0.
  s.time_saved_ms = time_saved_ns / 1'000'000;
  s.unique_sources = unique_sources.size();
  s.bytes_read = bytes_read;
  s.bytes_written = bytes_written;
  return s;
}

SessionId SessionManager::create(std::uint32_t client_pid, NormalizedPath working_dir,
                                 std::optional<NormalizedPath> log_file, TrackStats track_stats,
                                 std::optional<NormalizedPath> journal_path) {
  const auto now = SessionClock::now();
  // The values follow the field order of `Session`; the two optional paths share a type, so
  // swapping them would still compile.
  Session s{client_pid,
            std::move(working_dir),
            std::move(log_file),
            std::move(journal_path),
            now,
            now,
            track_stats == TrackStats::Yes ? std::optional<SessionStatsTracker>(std::in_place)
                                           : std::nullopt};
  SessionId id = SessionId::random();
  // 122 random bits make a collision practically impossible; drawing again keeps it impossible.
  while (!sessions_.try_insert(id, s)) id = SessionId::random();
  return id;
}

std::optional<Session> SessionManager::get(const SessionId& id) const {
  return sessions_.get(id);
}

bool SessionManager::touch(const SessionId& id) {
  return sessions_.write(id, [](Session& s) { s.last_touched = SessionClock::now(); });
}

bool SessionManager::exists(const SessionId& id) const {
  return sessions_.contains(id);
}

std::optional<Session> SessionManager::end(const SessionId& id) {
  return sessions_.remove(id);
}

std::size_t SessionManager::active_count() const {
  return sessions_.size();
}

bool record_session_hit(SessionManager& sessions, const SessionId& id, const NormalizedPath& source,
                        std::uint64_t time_saved_ns, std::uint64_t bytes_read) {
  return sessions.update(id, [&](Session& s) {
    // A session opened without statistics is left unchanged, yet the result is still true because
    // the session exists.
    if (s.stats) s.stats->record_hit(source, time_saved_ns, bytes_read);
  });
}

bool record_session_miss(SessionManager& sessions, const SessionId& id,
                         const NormalizedPath& source, std::uint64_t bytes_written) {
  return sessions.update(id, [&](Session& s) {
    if (s.stats) s.stats->record_miss(source, bytes_written);
  });
}

} // namespace kestrum_depgraph
