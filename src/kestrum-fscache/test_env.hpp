// Test support: an Env over the real file system whose clocks the test moves and whose hashing
// it counts or interferes with. Single test thread unless stated.
#pragma once

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrum-fscache/env.hpp"

namespace kestrum_fscache::testing {

class TestEnv final : public Env {
public:
  std::expected<FileStat, platform::IoError> stat(const std::string& path) override {
    stats.fetch_add(1);
    auto st = stat_path(path);
    if (during_stat) during_stat(path);
    return st;
  }
  std::expected<kestrum_hash::FileHash, platform::IoError>
  hash_and_scan(const std::string& path) override {
    hashes.fetch_add(1);
    if (during_hash) during_hash(path);
    return default_env().hash_and_scan(path);
  }
  Instant now() override { return Instant(monotonic); }
  FileTime file_clock_now() override {
    if (file_clock) return *file_clock;
    // An hour ahead unless pinned: files written by the test count as settled.
    FileTime t = default_env().file_clock_now();
    t.sec += 3600;
    return t;
  }

  void advance(std::chrono::nanoseconds d) { monotonic += d; }

  std::atomic<int> stats{0};
  std::atomic<int> hashes{0};
  std::chrono::nanoseconds monotonic{std::chrono::hours(1000)};
  std::optional<FileTime> file_clock;
  std::function<void(const std::string&)> during_hash;
  std::function<void(const std::string&)> during_stat; // runs after the stat was taken
};

// A temporary directory removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& rel) const { return (path_ / rel).string(); }

private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sets the modification time (access time too) of `path`, leaving the change time to the kernel.
inline void set_mtime(const std::string& path, FileTime t) {
  struct timespec ts[2] = {{t.sec, static_cast<long>(t.nsec)}, {t.sec, static_cast<long>(t.nsec)}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

} // namespace kestrum_fscache::testing
