// PayloadSeals: for each payload file of one cached artifact, the identity (inode, size,
// modification and change times) the file had when its bytes were last known to be the stored
// ones: written by a persist job, read back and found to hash to the record's hash, or linked
// into the build tree by a restore. A restore hands out a hard link to the payload file, so a
// tool outside the daemon that rewrites a restored output in place rewrites the payload too; such
// a write moves the change time, and a restore links the file only while `vouches` finds the
// identity it sealed. Sealing after the daemon's own link keeps the check true across restores.
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrum_daemon::artifacts {

// A file's identity as `lstat` or `fstat` reports it.
struct PayloadStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static PayloadStamp of(const struct stat& st);
  friend bool operator==(const PayloadStamp&, const PayloadStamp&) = default;
};

class PayloadSeals {
public:
  explicit PayloadSeals(std::size_t outputs) : stamps_(outputs) {}

  // Whether payload `position` was sealed with exactly the identity `st` shows.
  bool vouches(std::size_t position, const struct stat& st) const;
  // Records `st` as the identity under which payload `position` holds the stored bytes.
  void seal(std::size_t position, const struct stat& st);

private:
  mutable std::mutex mu_;
  std::vector<std::optional<PayloadStamp>> stamps_;
};

} // namespace kestrum_daemon::artifacts
