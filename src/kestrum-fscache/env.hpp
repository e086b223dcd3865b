// The operating system as the file-state cache sees it: stat, whole-file hashing and the two
// clocks. Tests substitute their own `Env` to count hashes, fake stats or move time; the daemon
// uses `default_env()`. Implementations must be callable from any thread at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "kestrum-hash/content_hash.hpp"
#include "kestrum-hash/hash_file.hpp"
#include "platform/io_error.hpp"

namespace kestrum_fscache {

// A file-system timestamp: seconds since the Unix epoch and nanoseconds within the second.
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The stat data that proves a file unchanged since it was recorded: equal stamps mean the same
// file, not written since. Modification time and size alone miss a same-size rewrite inside one
// timestamp tick (the change time moves) and a file replaced by rename (the inode moves).
struct FileStamp {
  FileTime mtime;
  FileTime ctime;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What one stat call (symbolic links followed) says about a file.
struct FileStat {
  FileStamp stamp;
  std::uint32_t mode = 0; // type and permission bits, as st_mode
};

using Instant = std::chrono::steady_clock::time_point;

class Env {
public:
  virtual ~Env() = default;
  virtual std::expected<FileStat, platform::IoError> stat(const std::string& path) = 0;
  // The whole-file hash with what the hasher saw (`kestrum_hash::hash_file`).
  virtual std::expected<kestrum_hash::FileHash, platform::IoError>
  hash_and_scan(const std::string& path) = 0;
  // The digest alone.
  std::expected<kestrum_hash::ContentHash, platform::IoError> hash_file(const std::string& path) {
    auto got = hash_and_scan(path);
    if (!got) return std::unexpected(std::move(got.error()));
    return got->hash;
  }
  // Monotonic time, for entry ages.
  virtual Instant now() = 0;
  // Wall-clock time from the clock the kernel stamps files with, to tell whether a timestamp
  // can still be handed out again to a later write.
  virtual FileTime file_clock_now() = 0;
};

// The real system; one shared instance that lives for the whole process.
Env& default_env();

// stat(2) of `path`, following symbolic links.
std::expected<FileStat, platform::IoError> stat_path(const std::string& path);
// What a stat call already made says, as `stat_path` would have said it.
FileStat file_stat_of(const struct stat& st);

} // namespace kestrum_fscache
