/*
 * Finds which crate files of the dependency directories a set of loaded crates was built against,
 * by searching the raw bytes of their metadata instead of parsing it. crate_metadata yields those
 * bytes, out of an archive or from a bare metadata file. Paired with the stem of the file they
 * came from, they go to dependency_stems, which turns the file names into search needles and looks
 * for each needle in its encoded form. No state is kept between calls.
 */
#include "kestrum-daemon/toolchain/rustc_crate_deps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <absl/container/flat_hash_map.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/tool_files.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

namespace {

constexpr std::string_view kArchiveMagic = "!<arch>\n";
// The length is given because a view made from the literal alone would end at its first zero byte,
// as "rust".
constexpr std::string_view kMetadataMagic{"rust\0\0\0", 7};
constexpr unsigned char kStringMark = 0xC1;
// Longer texts take two length bytes; crate names and extra parts are shorter.
constexpr std::size_t kLongestText = 127;

// Repeats pread until `size` bytes are in, since one call may return fewer. End of file before
// that counts as failure, as does an error other than an interrupt.
bool read_at(int fd, std::size_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The "lib.rmeta" member of the archive open at `fd`, read header by header.
std::optional<std::string> rmeta_member(int fd) {
  std::size_t at = kArchiveMagic.size();
  std::string header;
  for (int members = 0; members < 64; ++members) {
    if (!read_at(fd, at, 60, header) || header.substr(58, 2) != "`\n") return std::nullopt;
    std::string_view size_field = std::string_view(header).substr(48, 10);
    while (!size_field.empty() && size_field.back() == ' ') size_field.remove_suffix(1);
    std::size_t size = 0;
    const auto [end, ec] =
        std::from_chars(size_field.data(), size_field.data() + size_field.size(), size);
    // A blank field or one with trailing characters, such as "12x", gives no size, and without it
    // the next header cannot be found.
    if (ec != std::errc() || end != size_field.data() + size_field.size()) return std::nullopt;
    at += 60;
    if (header.starts_with("lib.rmeta/ ")) {
      std::string data;
      if (!read_at(fd, at, size, data)) return std::nullopt;
      return data;
    }
    // Members start at even offsets: 13 bytes of data are followed by one of padding, so `at`
    // moves by 14.
    at += size + (size % 2);
  }
  return std::nullopt;
}

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// What a stem is recognised by in metadata: its extra part from the first "-", else itself.
std::string_view needle_of(std::string_view stem) {
  const auto dash = stem.find('-');
  return dash == std::string_view::npos ? stem : stem.substr(dash);
}

} // namespace

std::optional<std::string_view> crate_file_stem(std::string_view name) {
  if (!name.starts_with("lib")) return std::nullopt;
  // The size test refuses an empty stem: "lib.rlib" has 8 characters and would need more than 3 +
  // 5.
  for (std::string_view ext : {".rlib", ".rmeta", ".so"})
    if (name.ends_with(ext) && name.size() > 3 + ext.size())
      return name.substr(3, name.size() - 3 - ext.size());
  return std::nullopt;
}

std::optional<std::string> crate_metadata(const NormalizedPath& file) {
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head;
  std::optional<std::string> out;
  if (read_at(fd, 0, kArchiveMagic.size(), head)) {
    if (head == kArchiveMagic) {
      out = rmeta_member(fd);
    } else if (head.starts_with(kMetadataMagic)) {
      std::string error;
      out = read_output(file, error);
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string> dependency_stems(std::span<const NormalizedPath> files,
                                          std::span<const NormalizedPath> dirs,
                                          std::span<const LoadedMetadata> metadata) {
  // Needle -> the stems it stands for.
  absl::flat_hash_map<std::string_view, std::vector<std::string_view>> wanted;
  for (const NormalizedPath& f : files) {
    const auto parent = kestrum_core::path_util::parent(f.path());
    const auto name = kestrum_core::path_util::file_name(f.path());
    if (!parent || !name ||
        std::find(dirs.begin(), dirs.end(), NormalizedPath(*parent)) == dirs.end())
      continue;
    if (const auto stem = crate_file_stem(*name)) wanted[needle_of(*stem)].push_back(*stem);
  }
  std::vector<std::string> out;
  if (wanted.empty()) return out;
  for (const LoadedMetadata& loaded : metadata) {
    const std::string& m = loaded.bytes;
    const auto* d = reinterpret_cast<const unsigned char*>(m.data());
    std::size_t run = 0; // name characters just before position i
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (d[i] != kStringMark) {
        run = name_char(d[i]) ? std::min(run + 1, kLongestText) : 0;
        continue;
      }
      // Each length up to the run is tried because the length byte may itself be a name character:
      // a text of 45 has the length byte "-", which makes the run 46. `len < i` keeps the index of
      // that byte from going below zero.
      for (std::size_t len = 1; len <= run && len < i; ++len) {
        if (d[i - len - 1] != len) continue;
        const auto hit = wanted.find(std::string_view(m.data() + i - len, len));
        if (hit == wanted.end()) continue;
        // Another crate of the same extra part is still named here; the crate's own stem only
        // by another crate's metadata.
        auto& stems = hit->second;
        // A reported stem is dropped, so later texts need not find it again. With own stem "m-x",
        // the needle "-x" reports "u-x" and keeps "m-x" for another crate's metadata.
        std::erase_if(stems, [&](std::string_view stem) {
          if (stem == loaded.own_stem) return false;
          out.emplace_back(stem);
          return true;
        });
        if (stems.empty()) wanted.erase(hit);
      }
      run = 0;
    }
  }
  // A stem with both an .rlib and an .rmeta was listed twice under its needle; sorting puts the
  // two side by side for `unique`.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

} // namespace kestrum_daemon::toolchain
