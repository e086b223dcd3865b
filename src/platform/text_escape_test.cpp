/*
 * Runs one table of inputs through both forms and compares the exact output, surrounding quotes
 * included.
 */
#include "platform/text_escape.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Every byte class that either form treats specially, side by side.
TEST(TextEscape, DiagnosticAndJsonFormsOfTheSameText) {
  struct Case {
    // A view carries its own length, which lets the NUL case hold one byte instead of ending as an
    // empty C string.
    std::string_view text;
    const char* debug;
    const char* json;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain /a/b.c", R"("plain /a/b.c")", R"("plain /a/b.c")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string_view("\0", 1), R"("\0")", R"("\u0000")"},
      {"\b\f", R"("\u{8}\u{c}")", R"("\b\f")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")", R"("\u0001\u001b\u001f")"},
      {"\x7f", R"("\u{7f}")", "\"\x7f\""},
      {"é ü 漢", "\"é ü 漢\"", "\"é ü 漢\""},
      // Ill-formed UTF-8 shows as U+FFFD before escaping.
      {"a\xff\"b", "\"a\xEF\xBF\xBD\\\"b\"", "\"a\xEF\xBF\xBD\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(debug_quoted(c.text), c.debug);
    // Starts non-empty to show that the JSON form appends and keeps what the string already held.
    std::string json = "[";
    append_json_string(json, c.text);
    EXPECT_EQ(json, std::string("[") + c.json);
  }
}

} // namespace
} // namespace platform
