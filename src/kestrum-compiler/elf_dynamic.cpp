/*
 * Reads the dynamic segment of an ELF shared object and returns the library names and search path
 * it holds. Byte order and width are taken from the identification bytes first, since the position
 * of the later fields depends on them; then come the program headers, the dynamic entries and last
 * the string table those entries point into. A read that fails or comes up short ends the attempt
 * without a value, whereas an object whose dynamic segment asks for nothing gives an empty
 * Dynamic.
 */
#include "kestrum-compiler/elf_dynamic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace kestrum_compiler::elf_dynamic {
namespace {

// A dynamic string table or segment past this is no real one.
constexpr std::uint64_t kTableLimit = 16 * 1024 * 1024;
constexpr std::uint16_t kSharedObject = 3;
constexpr std::uint32_t kLoad = 1;
constexpr std::uint32_t kDynamicSegment = 2;
// DT_STRTAB holds a virtual address and DT_STRSZ a byte count; the values of the other three are
// offsets into the string table.
constexpr std::uint64_t kNeeded = 1, kStrtab = 5, kStrsz = 10, kRpath = 15, kRunpath = 29;

// Owns the descriptor, so copying is deleted: two copies would close it twice. A failed open is
// not reported here but makes each read return nothing.
class File {
public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // All or nothing: a file that ends before `size` bytes gives no value. The limit is tested
  // before the buffer is allocated, because sizes come from the file being read.
  std::optional<std::string> read(std::uint64_t offset, std::uint64_t size) const {
    if (fd_ < 0 || size > kTableLimit) return std::nullopt;
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n =
          ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

private:
  int fd_;
};

// Fields of either byte order and width.
struct Reader {
  bool big_endian = false;
  bool wide = true; // 64 bits
  std::uint64_t at(std::string_view bytes, std::size_t offset, std::size_t size) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Takes the most significant byte first in either order: the little-endian bytes 03 00 are
      // read from the back, 0 and then 3, giving 3. The caller must make sure that offset + size
      // lies within `bytes`.
      const auto byte = static_cast<std::uint8_t>(bytes[offset + (big_endian ? i : size - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  std::uint64_t word(std::string_view bytes, std::size_t offset) const {
    return at(bytes, offset, wide ? 8 : 4);
  }
};

struct Segment {
  std::uint64_t offset, vaddr, filesz;
};

// Empty pieces are dropped: "/a::/b" gives "/a" and "/b". The last piece sets `from` to one past
// the size, which ends the loop.
void split_path(std::string_view list, std::vector<std::string>& out) {
  std::size_t from = 0;
  while (from <= list.size()) {
    const auto colon = std::min(list.find(':', from), list.size());
    if (colon > from) out.emplace_back(list.substr(from, colon - from));
    from = colon + 1;
  }
}

} // namespace

std::optional<Dynamic> read_dynamic(const std::string& path) {
  const File file(path);
  const auto ident = file.read(0, 64);
  // The literal is split because "E" and "F" are hex digits and would otherwise be read as part of
  // the "\x7f" escape.
  if (!ident || !ident->starts_with("\x7f"
                                    "ELF"))
    return std::nullopt;
  Reader r;
  r.wide = (*ident)[4] == 2;
  r.big_endian = (*ident)[5] == 2;
  if (r.at(*ident, 16, 2) != kSharedObject) return std::nullopt;
  const std::uint64_t phoff = r.wide ? r.at(*ident, 32, 8) : r.at(*ident, 28, 4);
  const std::uint64_t phentsize = r.at(*ident, r.wide ? 54 : 42, 2);
  const std::uint64_t phnum = r.at(*ident, r.wide ? 56 : 44, 2);
  // Entries smaller than the fields read below are refused; larger ones are accepted, as the loop
  // steps by phentsize. Both factors are 16-bit values, so their product cannot overflow.
  if (phentsize < (r.wide ? 56u : 32u)) return std::nullopt;
  const auto headers = file.read(phoff, phentsize * phnum);
  if (!headers) return std::nullopt;

  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::size_t h = i * phentsize;
    const auto type = r.at(*headers, h, 4);
    // The two widths order the fields differently, so the 32-bit offsets are not simply half of
    // the 64-bit ones.
    const Segment s = r.wide ? Segment{r.at(*headers, h + 8, 8), r.at(*headers, h + 16, 8),
                                       r.at(*headers, h + 32, 8)}
                             : Segment{r.at(*headers, h + 4, 4), r.at(*headers, h + 8, 4),
                                       r.at(*headers, h + 16, 4)};
    if (type == kLoad) loads.push_back(s);
    if (type == kDynamicSegment) dynamic = s;
  }
  if (!dynamic) return std::nullopt;
  const auto entries = file.read(dynamic->offset, dynamic->filesz);
  if (!entries) return std::nullopt;

  const std::size_t entry = r.wide ? 16 : 8;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strtab, strsz, rpath, runpath;
  for (std::size_t e = 0; e + entry <= entries->size(); e += entry) {
    const std::uint64_t tag = r.word(*entries, e);
    const std::uint64_t value = r.word(*entries, e + entry / 2);
    if (tag == 0) break;
    if (tag == kNeeded) needed.push_back(value);
    if (tag == kStrtab) strtab = value;
    if (tag == kStrsz) strsz = value;
    if (tag == kRpath) rpath = value;
    if (tag == kRunpath) runpath = value;
  }
  Dynamic out;
  if (needed.empty() && !rpath && !runpath) return out;
  if (!strtab || !strsz) return std::nullopt;
  // The table's address must be turned into a file offset through the loaded segment that holds
  // it: with vaddr 0x2000, offset 0x1000 and filesz 0x800, address 0x2100 lies at 0x1100. Testing
  // against vaddr first keeps the unsigned subtraction from wrapping.
  std::optional<std::uint64_t> table_offset;
  for (const Segment& s : loads)
    if (*strtab >= s.vaddr && *strtab - s.vaddr < s.filesz)
      table_offset = s.offset + *strtab - s.vaddr;
  if (!table_offset) return std::nullopt;
  const auto strings = file.read(*table_offset, *strsz);
  if (!strings) return std::nullopt;
  // An offset outside the table gives nothing, and a string without a terminator runs to the end
  // of the table.
  const auto string_at = [&](std::uint64_t offset) -> std::optional<std::string_view> {
    if (offset >= strings->size()) return std::nullopt;
    const std::string_view rest = std::string_view(*strings).substr(offset);
    return rest.substr(0, rest.find('\0'));
  };
  for (std::uint64_t n : needed) {
    const auto name = string_at(n);
    if (!name) return std::nullopt;
    out.needed.emplace_back(*name);
  }
  if (const auto list = runpath ? runpath : rpath) {
    const auto text = string_at(*list);
    if (!text) return std::nullopt;
    split_path(*text, out.search_path);
  }
  return out;
}

} // namespace kestrum_compiler::elf_dynamic
