/*
 * Validates and repairs UTF-8 on top of one function, step, which classifies the sequence at an
 * index. Validation turns the first failed step into an error, while the lossy conversion writes a
 * replacement and carries on. Both treat length 0 separately, since adding it to the index would
 * loop forever.
 */
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace platform {

namespace {

bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at `i`, or the error: `len` of the maximal ill-formed
// subpart, or incomplete (0) when the input ends inside an otherwise valid prefix.
struct Step {
  std::size_t len;
  bool ok;
};

Step step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the one-byte error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0, false};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool good = (k == 1) ? (c >= lo && c <= hi) : is_cont(c);
    // The offending byte is not counted, so it is examined again as a possible start: E2 82 28
    // gives length 2 and then a plain bracket.
    if (!good) return {k, false};
  }
  return {need, true};
}

} // namespace

std::string Utf8Error::message() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast path may have consumed the input exactly, and step reads s[i] unchecked.
    if (i >= s.size()) break;
    const Step st = step(s, i);
    if (!st.ok) {
      if (st.len == 0) return std::unexpected(Utf8Error{i, std::nullopt});
      return std::unexpected(Utf8Error{i, st.len});
    }
    i += st.len;
  }
  return {};
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.ok) {
      out.append(s.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // An incomplete tail is consumed whole and yields a single replacement.
      i += st.len == 0 ? s.size() - i : st.len;
    }
  }
  return out;
}

} // namespace platform
