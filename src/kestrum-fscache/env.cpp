/*
 * Reads file state from the live system, with every stat result going through one conversion so
 * that stamps from either entry point compare field by field.
 */
#include "kestrum-fscache/env.hpp"

#include <sys/stat.h>
#include <time.h>

namespace kestrum_fscache {

std::expected<FileStat, platform::IoError> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::IoError::last());
  return file_stat_of(st);
}

FileStat file_stat_of(const struct stat& st) {
  FileStat out;
  // Nanoseconds stay below 1,000,000,000, so the narrowing to 32 bits loses nothing.
  out.stamp.mtime = {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  out.stamp.ctime = {st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
  out.stamp.size = static_cast<std::uint64_t>(st.st_size);
  out.stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  out.stamp.device = static_cast<std::uint64_t>(st.st_dev);
  out.mode = static_cast<std::uint32_t>(st.st_mode);
  return out;
}

namespace {

class SystemEnv final : public Env {
public:
  std::expected<FileStat, platform::IoError> stat(const std::string& path) override {
    return stat_path(path);
  }
  std::expected<kestrum_hash::FileHash, platform::IoError>
  hash_and_scan(const std::string& path) override {
    return kestrum_hash::hash_file(path);
  }
  Instant now() override { return std::chrono::steady_clock::now(); }
  FileTime file_clock_now() override {
    // File timestamps come from the coarse real-time clock, which may lag the fine one.
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // With the coarse clock at 10.004 s and the fine one at 10.007 s, a write now is stamped
    // 10.004; the fine reading would make that stamp look already past.
    return {ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
  }
};

} // namespace

Env& default_env() {
  // Built once on the first call, even when threads race; it has no fields, so sharing needs no
  // lock.
  static SystemEnv env;
  return env;
}

} // namespace kestrum_fscache
