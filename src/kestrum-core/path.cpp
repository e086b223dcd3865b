/*
 * Turns path text into its normal form and, where case is folded, into a lower-cased comparison
 * key, by string work alone. Text goes through normalize first and key_of_normal second, since the
 * latter expects a normal form. NormalizedPath::from_string puts the outcome into a shared,
 * immutable Rep, and join returns through it, so a joined path is normal too.
 */
#include "kestrum-core/path.hpp"

#include <vector>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kestrum_core {

std::string normalize(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  // Components after the root; ".." entries that could not be cancelled stay in place.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      if (c == ".") {
      } else if (c == "..") {
        // A ".." with nothing ordinary before it is kept, even right after the root: "a/../../b"
        // pops "a", keeps the second ".." and gives "../b", while "/.." stays "/..".
        if (!parts.empty() && parts.back() != "..")
          parts.pop_back();
        else
          parts.push_back(c);
      } else {
        parts.push_back(c);
      }
    }
    i = j;
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

namespace {
// Lower-cases the well-formed runs and copies every ill-formed byte unchanged, so that the key
// tells apart the names the file system tells apart.
std::string key_of_normal(std::string_view normal, CaseFolding folding) {
  if (folding == CaseFolding::Keep) return std::string(normal);
  std::string key;
  key.reserve(normal.size());
  while (!normal.empty()) {
    const auto valid = platform::validate_utf8(normal);
    const std::size_t good = valid ? normal.size() : valid.error().valid_up_to;
    key += platform::to_lower_utf8(normal.substr(0, good));
    if (valid) break;
    // No error length means the input ends inside a sequence, so the whole tail is copied:
    // "Dir/\xE2\x82" has good = 4 and bad = 6 - 4 = 2, which empties `normal` and ends the loop.
    const std::size_t bad = valid.error().error_len.value_or(normal.size() - good);
    key.append(normal.substr(good, bad));
    normal.remove_prefix(good + bad);
  }
  return key;
}
} // namespace

std::string normalize_for_key(std::string_view path, CaseFolding folding) {
  return key_of_normal(normalize(path), folding);
}

NormalizedPath NormalizedPath::from_string(std::string text) {
  std::string normal = normalize(text);
  // Paths such as "./" get the same null rep as a default-built value, so no Rep holds an empty
  // text.
  if (normal.empty()) return NormalizedPath();
  auto rep = std::make_shared<Rep>();
#if defined(__APPLE__)
  // Has to come before the move below, which takes the text out of `normal`.
  rep->key = key_of_normal(normal, kPlatformCaseFolding);
#endif
  rep->path = std::move(normal);
  return NormalizedPath(std::shared_ptr<const Rep>(std::move(rep)));
}

NormalizedPath NormalizedPath::join(std::string_view component) const {
  if (!component.empty() && component.front() == '/') return NormalizedPath(component);
  std::string joined = path();
  if (!joined.empty() && joined.back() != '/' && !component.empty()) joined.push_back('/');
  joined.append(component);
  return from_string(std::move(joined));
}

} // namespace kestrum_core

fmt::format_context::iterator
fmt::formatter<kestrum_core::NormalizedPath>::format(const kestrum_core::NormalizedPath& p,
                                                     fmt::format_context& ctx) const {
  return fmt::formatter<std::string>::format(platform::utf8_lossy(p.path()), ctx);
}
