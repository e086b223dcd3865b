/*
 * Lists the regular files under a root for a fingerprint. Both scans first resolve the root, then
 * build two filters: one on directories, which stops the walk from entering a subtree, and one on
 * files, applied to what the walk returns. `finish` runs the file filter and sorts. The directory
 * filter may let too much through, because the file filter still decides, but it must not drop a
 * directory that could hold a wanted file.
 */
#include "kestrum-fingerprint/scan.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <absl/container/flat_hash_set.h>

#include "kestrum-fingerprint/glob.hpp"
#include "kestrum-fingerprint/walk.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace kestrum_fingerprint {

using kestrum_core::NormalizedPath;

namespace {

std::expected<std::string, FingerprintError> canonical_root(const std::string& root) {
  // Given a null buffer, `realpath` allocates the result with malloc, hence the `free` deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(root.c_str(), nullptr), &::free);
  if (!real)
    return std::unexpected(FingerprintError::scan(
        NormalizedPath(root), "cannot canonicalize root: " + platform::IoError::last().message()));
  return std::string(real.get());
}

std::expected<std::vector<ScanEntry>, FingerprintError>
finish(const std::string& root, std::expected<std::vector<WalkedFile>, std::string> walked,
       const auto& keep_file) {
  if (!walked)
    return std::unexpected(
        FingerprintError::scan(NormalizedPath(root), "directory walk: " + walked.error()));
  std::vector<ScanEntry> out;
  for (auto& f : *walked)
    if (keep_file(f)) out.push_back({NormalizedPath(std::move(f.abs)), std::move(f.rel)});
  // Sorting makes the result independent of the order in which the walk found the files.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScanEntry& a, const ScanEntry& b) { return a.rel < b.rel; });
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only; other bytes, those of non-ASCII letters included, must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text after the last "." of a file name, not counting a leading dot.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".profile" has no extension, while ".hidden.c" has "c".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_name(std::string_view abs) {
  // With no "/" `rfind` gives `npos`, and adding 1 wraps to 0, which keeps the whole string.
  return abs.substr(abs.rfind('/') + 1);
}

// `reported` is the pattern named in the error, which lets a shortened pattern be reported in the
// caller's own spelling.
std::expected<Glob, FingerprintError> compile(const std::string& pattern,
                                              const std::string& reported) {
  auto g = Glob::compile(pattern);
  if (!g)
    return std::unexpected(
        FingerprintError::scan(NormalizedPath(reported), "invalid glob pattern: " + g.error()));
  return std::move(*g);
}

// The literal directory an include pattern starts with: the text before the last "/" that
// precedes its first glob metacharacter. A backslash ends the literal part too: it escapes the
// next character here, and is never a separator.
std::string include_prefix(std::string_view pattern) {
  const auto meta = pattern.find_first_of("*?[{\\");
  const auto head = pattern.substr(0, meta);
  const auto slash = head.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(head.substr(0, slash));
}

bool is_dir_exclude(std::string_view p) {
  return p.size() > 2 && p.ends_with("/**");
}

} // namespace

std::expected<std::vector<ScanEntry>, FingerprintError>
walk_files(const std::string& root, const std::vector<std::string>& extensions,
           const std::vector<std::string>& exclude) {
  auto canon = canonical_root(root);
  if (!canon) return std::unexpected(std::move(canon.error()));
  const absl::flat_hash_set<std::string> excluded(exclude.begin(), exclude.end());
  const KeepDir keep_dir = [&](std::string_view name, std::string_view) {
    // A name that is not valid UTF-8 is never excluded, so its directory is walked.
    return !(platform::is_valid_utf8(name) && excluded.contains(std::string(name)));
  };
  auto keep_file = [&](const WalkedFile& f) {
    if (extensions.empty()) return true;
    const auto ext = extension_of(file_name(f.abs));
    if (!ext || !platform::is_valid_utf8(*ext)) return false;
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const std::string& e) { return ascii_iequal(*ext, e); });
  };
  return finish(*canon, walk_tree(*canon, keep_dir), keep_file);
}

std::expected<std::vector<ScanEntry>, FingerprintError>
walk_files_glob(const std::string& root, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude) {
  auto canon = canonical_root(root);
  if (!canon) return std::unexpected(std::move(canon.error()));

  GlobSet includes, excludes, dir_excludes;
  for (const auto& p : include) {
    auto g = compile(p, p);
    if (!g) return std::unexpected(std::move(g.error()));
    includes.add(std::move(*g));
  }
  for (const auto& p : exclude) {
    auto g = compile(p, p);
    if (!g) return std::unexpected(std::move(g.error()));
    excludes.add(std::move(*g));
  }
  for (const auto& p : exclude) {
    if (!is_dir_exclude(p)) continue;
    auto g = compile(p.substr(0, p.size() - 3), p);
    if (!g) return std::unexpected(std::move(g.error()));
    dir_excludes.add(std::move(*g));
  }

  std::vector<std::string> prefixes;
  for (const auto& p : include) {
    std::string prefix = include_prefix(p);
    if (prefix.empty()) {
      // One include without a literal directory can match anywhere, so the other prefixes must not
      // confine the walk. An empty list means no limit.
      prefixes.clear();
      break;
    }
    prefixes.push_back(std::move(prefix));
  }
  const bool check_ancestors =
      !exclude.empty() && std::any_of(exclude.begin(), exclude.end(),
                                      [](const std::string& p) { return !is_dir_exclude(p); });

  const KeepDir keep_dir = [&](std::string_view, std::string_view rel) {
    if (dir_excludes.matches(rel)) return false;
    if (prefixes.empty()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
      // With prefix "src/sub", the directory "src" must be entered to get there. The "/" test
      // keeps a mere shared beginning such as "sr" from counting, and the size test keeps the
      // index in range.
      const bool ancestor = p.size() > rel.size() && p.starts_with(rel) && p[rel.size()] == '/';
      const bool below = rel.size() > p.size() && rel.starts_with(p) && rel[p.size()] == '/';
      return rel == p || ancestor || below;
    });
  };
  auto keep_file = [&](const WalkedFile& f) {
    if (excludes.matches(f.rel)) return false;
    if (!includes.empty() && !includes.matches(f.rel)) return false;
    if (check_ancestors) {
      // Tries each parent from the deepest up: for "a/b/c.c" first "a/b", then "a". Stopping at 0
      // keeps `end - 1` from wrapping.
      for (auto end = f.rel.rfind('/'); end != std::string::npos && end > 0;
           end = f.rel.rfind('/', end - 1)) {
        if (excludes.matches(std::string_view(f.rel).substr(0, end))) return false;
      }
    }
    return true;
  };
  return finish(*canon, walk_tree(*canon, keep_dir), keep_file);
}

} // namespace kestrum_fingerprint
