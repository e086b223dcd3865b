// NormalizedPath: a lexically normalised path with the comparison key that equality, order and
// hashing use. The key keeps the path's bytes: two names that differ only in ill-formed UTF-8
// are two files, and replacement characters appear only where a path is shown. Nothing here
// touches the file system. A value is a pointer to an immutable, reference-counted text: copies
// share it, so a path repeated in many records is stored once (`PathInterner` makes independently
// built equal paths share it too). Values may be copied and read from any thread at once; the
// free functions are pure and callable from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

class PathInterner;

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
  const std::string& path() const { return rep_ ? rep_->path : empty_text(); }
  // The comparison key. Where letter case counts the key is the normal form itself and is not
  // stored twice.
  const std::string& case_key() const {
#if defined(__APPLE__)
    return rep_ ? rep_->key : empty_text();
#else
    return path();
#endif
  }
  std::filesystem::path fs_path() const {
    return std::filesystem::path(path());
  }
  bool empty() const {
    return path().empty();
  }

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
  friend class PathInterner;
  struct Rep {
    std::string path;
#if defined(__APPLE__)
    std::string key; // only where letter case is folded does it differ from the normal form
#endif
  };
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  explicit NormalizedPath(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  // Null for the empty path (default-built or moved from). Never written through: every copy of
  // a value may be read by another thread.
  std::shared_ptr<const Rep> rep_;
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
