/*
 * Pins the exact error texts and how many replacements the lossy conversion writes.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf8, ValidationErrorTexts) {
  struct Case {
    std::string_view input;
    const char* text;
  };
  // The last input starts with eight ASCII bytes, so its index 8 must include what the eight-byte
  // fast path skipped.
  const Case cases[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
      {"12345678\xF4\x90", "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(is_valid_utf8("plain ascii text and \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
  // The bracket breaks off the first sequence yet survives, and FF gets a replacement of its own.
  EXPECT_EQ(utf8_lossy("\xE2\x82(\xFF"), "\xEF\xBF\xBD(\xEF\xBF\xBD");
  // Neither byte can start a sequence, so each is replaced separately.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

} // namespace
} // namespace platform
