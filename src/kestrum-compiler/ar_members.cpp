#include "kestrum-compiler/ar_members.hpp"

#include <charconv>

namespace kestrum_compiler::ar_members {
namespace {

constexpr std::string_view kRegularMagic = "!<arch>\n";
constexpr std::string_view kThinMagic = "!<thin>\n";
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

// The name at `offset` in the GNU long-name table: up to "/\n" (a thin archive's paths and a
// regular archive's names alike).
std::optional<std::string> long_name(std::string_view table, std::string_view offset_text) {
  const auto offset = decimal(offset_text);
  if (!offset || *offset >= table.size()) return std::nullopt;
  const std::string_view rest = table.substr(*offset);
  const auto end = rest.find("/\n");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

bool is_symbol_table(std::string_view name) {
  return name == "/" || name == "/SYM64/" || name == "__.SYMDEF" || name == "__.SYMDEF SORTED";
}

} // namespace

bool is_archive(std::string_view head) {
  return head.starts_with(kRegularMagic) || head.starts_with(kThinMagic);
}

std::optional<Archive> read_archive(std::string_view bytes) {
  Archive out;
  if (bytes.starts_with(kThinMagic))
    out.form = Form::Thin;
  else if (!bytes.starts_with(kRegularMagic))
    return std::nullopt;
  const bool thin = out.form == Form::Thin;
  std::string_view table; // the "//" member: names too long for a header
  std::size_t at = kRegularMagic.size();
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
    // The tables are held in either form; a thin archive's members are not.
    const bool own = is_symbol_table(name) || name == "//";
    const std::size_t held = own || !thin ? *size : 0;
    if (bytes.size() - at < held) return std::nullopt;
    std::string_view data = bytes.substr(at, held);
    at += held + (held % 2);
    if (name == "//") {
      table = data;
      continue;
    }
    if (own) continue;
    Member m;
    if (name.size() > 1 && name.front() == '/') {
      auto full = long_name(table, name.substr(1));
      if (!full) return std::nullopt;
      m.name = std::move(*full);
    } else if (name.size() > 1 && name.back() == '/') {
      m.name = std::string(name.substr(0, name.size() - 1));
    } else if (!thin && name.starts_with("#1/")) {
      // BSD: the name's length, the name leading the data.
      const auto length = decimal(name.substr(3));
      if (!length || *length > data.size()) return std::nullopt;
      m.name = std::string(data.substr(0, *length));
      data.remove_prefix(*length);
    } else if (!thin && !name.empty()) {
      m.name = std::string(name); // a BSD name that fits the header
    } else {
      return std::nullopt;
    }
    m.data = data;
    out.members.push_back(std::move(m));
  }
  return out;
}

} // namespace kestrum_compiler::ar_members
