/*
 * Lower-cases pure ASCII byte by byte; other text goes from UTF-8 to UTF-16, through ICU's mapping
 * and back. `status` is reset before each further ICU call, because ICU functions return at once
 * when it already holds a failure.
 */
#include "platform/unicode.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace platform {

std::string to_lower_utf8(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  // With no buffer this only measures the UTF-16 length, and the overflow status it leaves is
  // expected.
  u_strFromUTF8(nullptr, 0, &u16_len, text.data(), static_cast<int32_t>(text.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> u16(static_cast<std::size_t>(u16_len) + 1);
  u_strFromUTF8(u16.data(), static_cast<int32_t>(u16.size()), &u16_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // Root locale: the default (language-independent) mapping, which handles final sigma.
  std::vector<UChar> lower(u16.size() * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u16.data(),
                                   u16_len, "", &status);
  // On overflow ICU returns the full length needed, so the second call fits.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u16.data(), u16_len,
                             "", &status);
  }
  // One UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair four for two units, so
  // this size suffices without measuring.
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len,
              &status);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

} // namespace platform
