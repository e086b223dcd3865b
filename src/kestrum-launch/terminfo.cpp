#include "kestrum-launch/terminfo.hpp"

#include "kestrum-launch/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrum_launch {

namespace {

// Compiled entries: the legacy format with 16-bit numbers, and the extended one with 32-bit ones.
constexpr std::uint16_t kMagic16 = 0432;
constexpr std::uint16_t kMagic32 = 01036;
// `colors` is the fourteenth numeric capability of the standard order.
constexpr std::size_t kColoursIndex = 13;
constexpr std::size_t kHeaderBytes = 12;

int little16(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8)));
}

// The `colors` value of a compiled entry; none when the bytes are no entry.
std::optional<int> colours_of(const std::string& b) {
  if (b.size() < kHeaderBytes) return std::nullopt;
  const auto magic = static_cast<std::uint16_t>(little16(b, 0));
  if (magic != kMagic16 && magic != kMagic32) return std::nullopt;
  const std::size_t width = magic == kMagic32 ? 4 : 2;
  const int names = little16(b, 2), bools = little16(b, 4), numbers = little16(b, 6);
  if (names < 0 || bools < 0 || numbers < 0) return std::nullopt;
  std::size_t at = kHeaderBytes + static_cast<std::size_t>(names) + static_cast<std::size_t>(bools);
  at += at % 2; // numbers start on an even offset
  if (static_cast<std::size_t>(numbers) <= kColoursIndex) return -1;
  at += kColoursIndex * width;
  if (b.size() < at + width) return std::nullopt;
  if (width == 2) return little16(b, at) < 0 ? -1 : little16(b, at);
  std::int32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v < 0 ? -1 : v;
}

void add_dirs(std::vector<std::string>& dirs, const char* list) {
  if (!list) return;
  std::string_view rest = list;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry of TERMINFO_DIRS stands for the system's directory.
    dirs.emplace_back(dir.empty() ? std::string_view("/usr/share/terminfo") : dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace

std::optional<int> terminfo_colours(std::string_view term) {
  if (term.empty() || term.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> dirs;
  if (const char* own = std::getenv("TERMINFO"); own && *own) dirs.emplace_back(own);
  if (const char* home = std::getenv("HOME"); home && *home)
    dirs.push_back(std::string(home) + "/.terminfo");
  add_dirs(dirs, std::getenv("TERMINFO_DIRS"));
  for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"})
    dirs.emplace_back(dir);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term.front()));
  for (const std::string& dir : dirs) {
    // Entries sit under their first letter, or under its code in hexadecimal.
    for (const std::string& sub : {std::string(1, term.front()), std::string(hex)}) {
      const auto bytes = read_small_file(dir + "/" + sub + "/" + std::string(term), 1u << 20);
      if (!bytes) continue;
      if (auto colours = colours_of(*bytes)) return colours;
    }
  }
  return std::nullopt;
}

} // namespace kestrum_launch
