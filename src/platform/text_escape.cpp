/*
 * Builds quoted text in one pass over the bytes, with escapes written between stretches copied
 * whole. Both public functions go through quote, which replaces ill-formed UTF-8 first, so the
 * loop can pass bytes from 0x80 up as plain text.
 */
#include "platform/text_escape.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace platform {
namespace {

enum class Style { Debug, Json };

bool needs_escape(unsigned char c, Style style) {
  return c < 0x20 || c == '"' || c == '\\' || (style == Style::Debug && c == 0x7f);
}

// Appends valid UTF-8 `text` in double quotes, copying the stretches that need no escape whole.
void quote_valid(std::string& out, std::string_view text, Style style) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char from 0x80 up would be negative and wrongly compare below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c, style)) continue;
    // For a"b the quote at i = 1 flushes one byte from 0 and sets run to 2; the append after the
    // loop copies the b.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    }
    if (style == Style::Json) {
      if (c == '\b')
        out += "\\b";
      else if (c == '\f')
        out += "\\f";
      else
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (c == '\0') {
      out += "\\0";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void quote(std::string& out, std::string_view text, Style style) {
  // The temporary string from utf8_lossy lives until quote_valid returns, so the view into it
  // stays valid.
  if (is_valid_utf8(text))
    quote_valid(out, text, style);
  else
    quote_valid(out, utf8_lossy(text), style);
}

} // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  quote(out, text, Style::Debug);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  quote(out, text, Style::Json);
}

} // namespace platform
