// Test support: a file-state Env over the real file system whose clocks the test moves and
// whose hashing it counts or interferes with. Single test thread unless stated.
#pragma once

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrum-fscache/env.hpp"

namespace kestrum_testing {

class TestEnv final : public kestrum_fscache::Env {
public:
  std::expected<kestrum_fscache::FileStat, platform::IoError>
  stat(const std::string& path) override {
    stats.fetch_add(1);
    auto st = kestrum_fscache::stat_path(path);
    if (during_stat) during_stat(path);
    return st;
  }
  std::expected<kestrum_hash::FileHash, platform::IoError>
  hash_and_scan(const std::string& path) override {
    hashes.fetch_add(1);
    if (during_hash) during_hash(path);
    return kestrum_fscache::default_env().hash_and_scan(path);
  }
  kestrum_fscache::Instant now() override { return kestrum_fscache::Instant(monotonic); }
  kestrum_fscache::FileTime file_clock_now() override {
    if (file_clock) return *file_clock;
    // An hour ahead unless pinned: files written by the test count as settled.
    kestrum_fscache::FileTime t = kestrum_fscache::default_env().file_clock_now();
    t.sec += 3600;
    return t;
  }

  void advance(std::chrono::nanoseconds d) { monotonic += d; }

  std::atomic<int> stats{0};
  std::atomic<int> hashes{0};
  std::chrono::nanoseconds monotonic{std::chrono::hours(1000)};
  std::optional<kestrum_fscache::FileTime> file_clock;
  std::function<void(const std::string&)> during_hash;
  std::function<void(const std::string&)> during_stat; // runs after the stat was taken
};

// Sets the modification time (access time too) of `path`, leaving the change time to the kernel.
inline void set_mtime(const std::string& path, kestrum_fscache::FileTime t) {
  struct timespec ts[2] = {{t.sec, static_cast<long>(t.nsec)}, {t.sec, static_cast<long>(t.nsec)}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

} // namespace kestrum_testing
