#include "kestrum-compiler/thin_archive.hpp"

#include <charconv>

namespace kestrum_compiler::thin_archive {
namespace {

constexpr std::string_view kMagic = "!<thin>\n";
constexpr std::size_t kHeaderSize = 60;

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<std::size_t> decimal(std::string_view field) {
  field = trim_right(field);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

// The name at `offset` in the long-name table: up to "/\n".
std::optional<std::string> long_name(std::string_view table, std::string_view offset_text) {
  const auto offset = decimal(offset_text);
  if (!offset || *offset >= table.size()) return std::nullopt;
  const std::string_view rest = table.substr(*offset);
  const auto end = rest.find("/\n");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

} // namespace

bool is_thin_archive(std::string_view head) {
  return head.starts_with(kMagic);
}

std::optional<std::vector<std::string>> members(std::string_view bytes) {
  if (!is_thin_archive(bytes)) return std::nullopt;
  std::vector<std::string> paths;
  std::string_view table; // the "//" member: names too long for a header
  std::size_t at = kMagic.size();
  while (at < bytes.size()) {
    if (bytes[at] == '\n') { // padding to an even offset
      ++at;
      continue;
    }
    if (bytes.size() - at < kHeaderSize) return std::nullopt;
    const std::string_view header = bytes.substr(at, kHeaderSize);
    if (header.substr(58, 2) != "`\n") return std::nullopt;
    const auto size = decimal(header.substr(48, 10));
    if (!size) return std::nullopt;
    at += kHeaderSize;
    const std::string_view name = trim_right(header.substr(0, 16));
    // The symbol tables and the name table are held in the archive; members are not.
    if (name == "/" || name == "/SYM64/" || name == "//") {
      if (bytes.size() - at < *size) return std::nullopt;
      if (name == "//") table = bytes.substr(at, *size);
      at += *size + (*size % 2);
      continue;
    }
    if (name.size() > 1 && name.front() == '/') {
      auto path = long_name(table, name.substr(1));
      if (!path) return std::nullopt;
      paths.push_back(std::move(*path));
    } else if (name.size() > 1 && name.back() == '/') {
      paths.emplace_back(name.substr(0, name.size() - 1));
    } else {
      return std::nullopt;
    }
  }
  return paths;
}

} // namespace kestrum_compiler::thin_archive
