/*
 * Turns stat results into plain unsigned integers, passing a failed stat on to the caller as its
 * error.
 */
#include "kestrum-fingerprint/persist.hpp"

namespace kestrum_fingerprint {

std::uint64_t time_ns(kestrum_fscache::FileTime t) {
  // Without this the cast would turn a negative second count into a huge time.
  if (t.sec < 0) return 0;
  return static_cast<std::uint64_t>(t.sec) * 1'000'000'000u + t.nsec;
}

std::expected<std::uint64_t, platform::IoError> mtime_ns(const std::string& path) {
  auto st = kestrum_fscache::stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return time_ns(st->mtime);
}

std::expected<std::uint64_t, platform::IoError> file_size(const std::string& path) {
  auto st = kestrum_fscache::stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->size;
}

} // namespace kestrum_fingerprint
