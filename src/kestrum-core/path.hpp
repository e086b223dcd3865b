// NormalizedPath: a lexically normalised path with the comparison key that equality, order and
// hashing use. The key keeps the path's bytes: two names that differ only in ill-formed UTF-8
// are two files, and replacement characters appear only where a path is shown. Nothing here
// touches the file system. Values are plain copyable records; the free functions are pure and
// callable from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrum_core {

// Whether path keys ignore letter case. Linux file systems tell `a.h` from `A.h`, so the key
// keeps case there; the case-insensitive file systems of macOS fold it.
enum class CaseFolding { Fold, Keep };
#if defined(__APPLE__)
inline constexpr CaseFolding kPlatformCaseFolding = CaseFolding::Fold;
#else
inline constexpr CaseFolding kPlatformCaseFolding = CaseFolding::Keep;
#endif

// Lexical normalisation: "." dropped, ".." cancels a preceding ordinary component, runs of "/"
// collapse, a trailing "/" is ignored. Only "/" separates components.
std::string normalize(std::string_view path);

// The key of a path: its normal form, with every well-formed UTF-8 run lower-cased by the
// Unicode default mapping when `folding` is Fold. Ill-formed bytes stay as they are.
std::string normalize_for_key(std::string_view path, CaseFolding folding = kPlatformCaseFolding);

class NormalizedPath {
public:
  NormalizedPath() = default;
  NormalizedPath(std::string_view text) : NormalizedPath(from_string(std::string(text))) {}
  NormalizedPath(const char* text) : NormalizedPath(std::string_view(text)) {}
  NormalizedPath(const std::string& text) : NormalizedPath(std::string_view(text)) {}
  NormalizedPath(std::string&& text) : NormalizedPath(from_string(std::move(text))) {}
  NormalizedPath(const std::filesystem::path& p) : NormalizedPath(p.native()) {}

  static NormalizedPath from_string(std::string text);

  // The normal form, as bytes (need not be valid UTF-8).
  const std::string& path() const { return path_; }
  // The comparison key. Where letter case counts the key is the normal form itself and is not
  // stored twice.
  const std::string& case_key() const {
    if constexpr (kPlatformCaseFolding == CaseFolding::Keep)
      return path_;
    else
      return key_;
  }
  std::filesystem::path fs_path() const { return std::filesystem::path(path_); }
  bool empty() const { return path_.empty(); }

  // Path-join rule: an absolute component replaces the base, otherwise one "/" goes between them
  // unless the base is empty or already ends in "/"; the result is normalised again.
  NormalizedPath join(std::string_view component) const;

  friend bool operator==(const NormalizedPath& a, const NormalizedPath& b) {
    return a.case_key() == b.case_key();
  }
  friend std::strong_ordering operator<=>(const NormalizedPath& a, const NormalizedPath& b) {
    return a.case_key().compare(b.case_key()) <=> 0;
  }
  // A plain path is normalised first.
  friend bool operator==(const NormalizedPath& a, std::string_view plain) {
    return a == NormalizedPath(plain);
  }
  friend bool operator==(const NormalizedPath& a, const char* plain) {
    return a == NormalizedPath(plain);
  }
  friend bool operator==(const NormalizedPath& a, const std::string& plain) {
    return a == NormalizedPath(plain);
  }

  template <typename H> friend H AbslHashValue(H h, const NormalizedPath& p) {
    return H::combine(std::move(h), p.case_key());
  }

private:
  NormalizedPath(std::string path, std::string key)
      : path_(std::move(path)), key_(std::move(key)) {}
  std::string path_;
  std::string key_; // empty unless letter case is folded
};

} // namespace kestrum_core

template <> struct std::hash<kestrum_core::NormalizedPath> {
  std::size_t operator()(const kestrum_core::NormalizedPath& p) const noexcept {
    return std::hash<std::string>{}(p.case_key());
  }
};

// Shows the path text, ill-formed bytes replaced.
template <> struct fmt::formatter<kestrum_core::NormalizedPath> : fmt::formatter<std::string> {
  fmt::format_context::iterator format(const kestrum_core::NormalizedPath& p,
                                       fmt::format_context& ctx) const;
};
