#include "kestrum-compiler/temp_response_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace kestrum_compiler::response_file {

namespace {

constexpr std::string_view kSuffix = ".rsp";

std::expected<void, platform::IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::IoError::last());
    if (n == 0) return std::unexpected(platform::IoError::write_zero());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace

std::string response_file_text(std::span<const std::string> args) {
  std::string text;
  for (const std::string& a : args) {
    // Inside double quotes every reader of this syntax keeps separators as they are, so only
    // the two characters that end or escape the run need a backslash.
    text.push_back('"');
    for (const char c : a) {
      if (c == '"' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text += "\"\n";
  }
  return text;
}

std::expected<TempResponseFile, platform::IoError>
TempResponseFile::write(std::span<const std::string> args, const std::string& dir) {
  if (std::ranges::any_of(args, [](const std::string& a) { return a.find('\0') != a.npos; }))
    return std::unexpected(platform::IoError::other("argument holds a NUL byte"));
  // clang's reader drops an empty quoted argument, so `-o ""` would take the next one.
  if (std::ranges::any_of(args, &std::string::empty))
    return std::unexpected(platform::IoError::other("argument is empty"));
  std::string name = dir;
  if (name.empty() || name.back() != '/') name.push_back('/');
  name += "kestrum-args-XXXXXX";
  name += kSuffix;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkostemps creates the file with mode 0600 and a name nobody else holds.
  const int fd = ::mkostemps(buffer.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  TempResponseFile file(std::string(buffer.data()));
  auto written = write_all(fd, response_file_text(args));
  if (::close(fd) != 0 && written) written = std::unexpected(platform::IoError::last());
  if (!written) return std::unexpected(written.error()); // `file` removes what was made
  return file;
}

TempResponseFile::TempResponseFile(TempResponseFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempResponseFile& TempResponseFile::operator=(TempResponseFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempResponseFile::~TempResponseFile() {
  remove();
}

void TempResponseFile::remove() noexcept {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

} // namespace kestrum_compiler::response_file
