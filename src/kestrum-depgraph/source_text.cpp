#include "kestrum-depgraph/source_text.hpp"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf8.hpp"

namespace kestrum_depgraph::source_text {

std::expected<std::string, platform::IoError> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  std::string data;
  // One read of the size the file has now; a file that grows meanwhile is read to its end.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(filled + 65536);
    ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      auto err = platform::IoError::last();
      ::close(fd);
      return std::unexpected(err);
    }
  }
  ::close(fd);
  data.resize(filled);
  return data;
}

std::optional<std::string> read_source_text(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  if (platform::is_valid_utf8(*bytes)) return std::move(*bytes);
  return platform::utf8_lossy(*bytes);
}

std::string splice_lines(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      // A CR LF pair is one break; after a lone CR the next character is read normally.
      i += (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') ? 3 : 2;
      out.append(replacement);
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

} // namespace kestrum_depgraph::source_text
