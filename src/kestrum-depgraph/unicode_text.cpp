/*
 * Decodes UTF-8 one code point at a time, classifies code points, and trims white space from
 * either end of a view. Both trims decode a code point, test it and move past it while it is a
 * space; they return views into the caller's text, so that text must outlive them.
 */
#include "kestrum-depgraph/unicode_text.hpp"

#include <unicode/uchar.h>

namespace kestrum_depgraph::unicode_text {

CodePoint decode_at(std::string_view text, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = b(0);
  // `pos` must lie inside the text, as the lead byte is read unchecked.
  if (lead < 0x80 || pos + 1 >= text.size()) return {lead, 1};
  // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0 && pos + 2 < text.size())
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  if (pos + 3 < text.size())
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  // A sequence cut off by the end of the text yields its lead byte with length 1, so a caller's
  // loop still advances.
  return {lead, 1};
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(uc);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_at(text, i);
    if (!is_unicode_space(cp.value)) break;
    i += cp.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // With the bytes 61 C2 A0, the step back goes from A0 to C2, decodes U+00A0 and cuts both bytes;
  // 61 then stops the loop.
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(text, start).value)) break;
    end = start;
  }
  return text.substr(0, end);
}

} // namespace kestrum_depgraph::unicode_text
