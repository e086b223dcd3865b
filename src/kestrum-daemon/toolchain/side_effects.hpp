// Side-effect files of a link: shared libraries that a link (or its deploy hook) wrote beside its
// output without any argument naming them. `snapshot_directory` records the regular files of the
// output directory before the tool runs; `detect_side_effects` lists afterwards the shared
// libraries there that are new or changed, leaving out the files the link is known to write.
// Both look at one directory level and read no file contents.
// Two links writing into one directory at once would each see the other's fresh library as its
// own side effect, so the window from snapshot to detection is held per directory through
// `DirectoryLocks` (one per daemon).
// Thread-safety: the functions touch only the file system and share nothing; `DirectoryLocks`
// may be used from any coroutine on any runtime thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "platform/async_mutex.hpp"
#include "platform/io_error.hpp"

namespace kestrum_daemon::toolchain {

inline constexpr std::size_t kMaxSideEffectFiles = 10;
inline constexpr std::uint64_t kMaxSideEffectBytes = 52'428'800;

struct FileTimeStamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTimeStamp&) const = default;
};

struct SnapshotEntry {
  std::uint64_t size = 0;
  FileTimeStamp mtime;
  bool operator==(const SnapshotEntry&) const = default;
};

// The regular files of one directory by name (bytes as the system gives them).
using DirSnapshot = std::map<std::string, SnapshotEntry, std::less<>>;

struct SideEffectFile {
  kestrum_core::NormalizedPath path; // the directory joined with the name
  std::string file_name;
};

// Whether a file name reads as a shared library: ".dll", ".dylib", ".so", or ".so." followed by
// a non-empty run of digits and dots (ASCII letter case ignored).
bool is_shared_library_name(std::string_view name);

// Never fails: a directory that cannot be listed gives an empty snapshot; symbolic links and
// other non-regular entries are left out.
DirSnapshot snapshot_directory(const std::string& dir);

// The shared libraries of `dir` that are not in `before` with the same size and modification
// time, other than `primary` and the `known` names, at most `kMaxSideEffectFiles` of at most
// `kMaxSideEffectBytes` each (both limits logged when they cut); the listing's error when the
// directory cannot be listed.
std::expected<std::vector<SideEffectFile>, platform::IoError>
detect_side_effects(const DirSnapshot& before, const std::string& dir, std::string_view primary,
                    const std::set<std::string, std::less<>>& known);

// One asynchronous lock per directory (by its normalised text), made on first use and dropped
// when its last holder or waiter is gone.
class DirectoryLocks {
  struct Entry {
    platform::AsyncMutex mu;
    std::size_t users = 0; // holders and waiters
  };

public:
  class Held {
  public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    ~Held() { release(); }
    void release();

  private:
    friend class DirectoryLocks;
    DirectoryLocks* locks_ = nullptr;
    std::string dir_;
    std::shared_ptr<Entry> entry_;
    platform::AsyncMutex::Guard guard_;
  };

  asio::awaitable<Held> lock(std::string dir);
  // Directories with a holder or a waiter, for tests.
  std::size_t size() const;

private:
  void leave(const std::string& dir);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

} // namespace kestrum_daemon::toolchain
