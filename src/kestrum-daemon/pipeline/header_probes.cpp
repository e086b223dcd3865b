#include "kestrum-daemon/pipeline/header_probes.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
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

// The text with its line splices taken out, as the preprocessor joins lines before it reads a
// token: a backslash (or the "??/" trigraph of strict modes), blanks the compilers accept after
// it with a warning, then a newline.
std::string without_splices(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t after = std::string_view::npos;
    if (text[i] == '\\')
      after = i + 1;
    else if (text.substr(i, 3) == "?\?/")
      after = i + 3;
    if (after != std::string_view::npos) {
      std::size_t j = after;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\f' ||
                                 text[j] == '\v' || text[j] == '\r'))
        ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

} // namespace

bool names_header_probe(std::string_view text) {
  // The assembler reads the files of ".incbin" and ".include" (in asm statements too): the
  // compiler's dependency list names neither.
  constexpr std::string_view kNames[] = {".incbin", ".include"};
  const auto names_any = [&](std::string_view t) {
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&](std::string_view n) { return t.find(n) != std::string_view::npos; });
  };
  if (names_any(text)) return true;
  if (text.find('\\') == std::string_view::npos && text.find("?\?/") == std::string_view::npos)
    return false;
  return names_any(without_splices(text));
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
