// NormalizedPath: a lexically normalised path with the comparison key that equality, order and
// hashing use. Nothing here touches the file system. Values are plain copyable records; the
// free functions are pure and callable from any thread.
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

// The key text of a path: its normal form with ill-formed UTF-8 replaced by U+FFFD, lower-cased
// by the Unicode default mapping when `folding` is Fold.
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
  static NormalizedPath from_path_buf(std::filesystem::path p) {
    return from_string(std::move(p).native());
  }
  static NormalizedPath from_path(const std::filesystem::path& p) {
    return from_string(p.native());
  }

  // The normal form, as bytes (need not be valid UTF-8).
  const std::string& path() const { return path_; }
  const std::string& case_key() const { return key_; }
  std::filesystem::path fs_path() const { return std::filesystem::path(path_); }
  std::string into_path_buf() && { return std::move(path_); }
  bool empty() const { return path_.empty(); }

  // Path-join rule: an absolute component replaces the base, otherwise one "/" goes between them
  // unless the base is empty or already ends in "/"; the result is normalised again.
  NormalizedPath join(std::string_view component) const;

  friend bool operator==(const NormalizedPath& a, const NormalizedPath& b) {
    return a.key_ == b.key_;
  }
  friend std::strong_ordering operator<=>(const NormalizedPath& a, const NormalizedPath& b) {
    return a.key_.compare(b.key_) <=> 0;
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
  friend bool operator==(const NormalizedPath& a, const std::filesystem::path& plain) {
    return a == NormalizedPath(plain);
  }

  template <typename H> friend H AbslHashValue(H h, const NormalizedPath& p) {
    return H::combine(std::move(h), p.key_);
  }

private:
  NormalizedPath(std::string path, std::string key)
      : path_(std::move(path)), key_(std::move(key)) {}
  std::string path_;
  std::string key_;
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
