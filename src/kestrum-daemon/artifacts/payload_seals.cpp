/*
 * Keeps one optional stamp per payload position under a mutex and compares it whole, so a change
 * in any of its five fields ends the match.
 */
#include "kestrum-daemon/artifacts/payload_seals.hpp"

namespace kestrum_daemon::artifacts {

namespace {

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

PayloadStamp PayloadStamp::of(const struct stat& st) {
  return PayloadStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

// A position never sealed holds an empty optional, which equals no stamp, so it gives false like
// one past the end.
bool PayloadSeals::vouches(std::size_t position, const struct stat& st) const {
  const std::lock_guard lock(mu_);
  return position < stamps_.size() && stamps_[position] == PayloadStamp::of(st);
}

void PayloadSeals::seal(std::size_t position, const struct stat& st) {
  const std::lock_guard lock(mu_);
  if (position < stamps_.size()) stamps_[position] = PayloadStamp::of(st);
}

} // namespace kestrum_daemon::artifacts
