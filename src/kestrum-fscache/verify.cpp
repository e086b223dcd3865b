#include "kestrum-fscache/verify.hpp"

#include <cerrno>

namespace kestrum_fscache {

using kestrum_core::Error;
using kestrum_core::NormalizedPath;
using kestrum_hash::FileHash;

namespace {
constexpr int kAttempts = 4;
}

bool is_settled(const FileStamp& st, FileTime hash_started) {
  return st.mtime.sec < hash_started.sec && st.ctime.sec < hash_started.sec;
}

std::expected<FileHash, Error> MetadataCache::lookup(std::string_view path_text,
                                                     std::optional<FileStamp>* proven) {
  const std::string path(path_text);
  const NormalizedPath key(path_text);

  if (auto entry = get(key)) {
    auto st = env_.stat(path);
    if (!st) {
      if (st.error().is_os(ENOENT)) {
        entries_.remove(key);
        return std::unexpected(Error::file_not_found(key.path()));
      }
      return std::unexpected(Error::from_io(std::move(st.error())));
    }
    if (entry->stamp == st->stamp && entry->state != EntryState::Unverified && entry->hash) {
      // Refresh in place, and only if nobody downgraded, replaced or removed the entry since it
      // was read: a blind store could undo a change report that arrived meanwhile.
      const Instant now = env_.now();
      entries_.write(key, [&](MetadataEntry& e) {
        if (e.state != EntryState::Unverified && e.stamp == st->stamp && e.hash == entry->hash) {
          e.state = EntryState::Verified;
          e.verified_at = now;
        }
      });
      if (proven) *proven = st->stamp;
      return FileHash{*entry->hash, entry->clock_macros};
    }
  }

  std::optional<FileHash> first;
  std::optional<platform::IoError> cut_short;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const FileTime started = env_.file_clock_now();
    auto before = env_.stat(path);
    if (!before) return std::unexpected(Error::from_io(std::move(before.error())));
    auto hash = env_.hash_and_scan(path);
    auto after = env_.stat(path);
    if (!hash) {
      // A read that failed while the file changed under it is one more changing attempt.
      if (!after || before->stamp == after->stamp)
        return std::unexpected(Error::from_io(std::move(hash.error())));
      cut_short = std::move(hash.error());
      continue;
    }
    if (!after) return std::unexpected(Error::from_io(std::move(after.error())));
    if (!first) first = *hash;
    if (before->stamp == after->stamp) {
      const EntryState state =
          is_settled(before->stamp, started) ? EntryState::Verified : EntryState::Unverified;
      store(key, *before, *hash, state);
      if (proven) *proven = before->stamp;
      return *hash;
    }
  }

  if (!first) return std::unexpected(Error::from_io(std::move(*cut_short)));
  // The file kept changing while it was read: keep the first hash, but never trust it.
  if (proven) proven->reset();
  auto st = env_.stat(path);
  if (!st) return std::unexpected(Error::from_io(std::move(st.error())));
  store(key, *st, *first, EntryState::Unverified);
  return *first;
}

std::optional<FileHash> MetadataCache::get_cached_hash_if_stat_valid(
    const NormalizedPath& key, std::optional<FileStamp>* proven, const FileStat* seen) const {
  // The entry is copied out so that no shard lock is held across the stat.
  auto entry = entries_.get(key);
  if (!entry || entry->state == EntryState::Unverified || !entry->hash) return std::nullopt;
  auto st = seen ? std::expected<FileStat, platform::IoError>(*seen) : env_.stat(key.path());
  if (!st || entry->stamp != st->stamp) return std::nullopt;
  if (proven) *proven = st->stamp;
  return FileHash{*entry->hash, entry->clock_macros};
}

} // namespace kestrum_fscache
