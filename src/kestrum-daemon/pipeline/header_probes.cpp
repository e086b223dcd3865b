#include "kestrum-daemon/pipeline/header_probes.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum_daemon::pipeline {
namespace {

// The whole regular file, or none (not a regular file, or unreadable).
std::optional<std::string> read_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

} // namespace

bool names_header_probe(std::string_view text) {
  return text.find("__has_include") != std::string_view::npos;
}

bool HeaderProbes::probes(const std::string& path, const kestrum_hash::ContentHash* hashed) {
  if (hashed) {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(*hashed); it != known_.end()) return it->second;
  }
  const std::optional<std::string> bytes = read_regular(path);
  if (!bytes) return true;
  const bool found = names_header_probe(*bytes);
  const kestrum_hash::ContentHash read = kestrum_hash::hash_bytes(*bytes);
  std::lock_guard lock(mutex_);
  if (known_.size() >= kCapacity) known_.clear();
  known_.insert_or_assign(read, found);
  return found;
}

std::size_t HeaderProbes::size() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

HeaderProbes& header_probes() {
  static HeaderProbes table;
  return table;
}

} // namespace kestrum_daemon::pipeline
