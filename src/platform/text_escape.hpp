// The one text escaper: quoted text for diagnostic forms (debug log fields, "unexpected
// response: {}", watch events) and JSON strings (the compile journal). Both put the text in
// double quotes, escape quotes, backslashes and control characters, and show ill-formed UTF-8 as
// U+FFFD; they differ only in how a control character is spelt. Pure functions, callable from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Diagnostic form: "\n", "\r", "\t", "\0", other control characters and DEL as "\u{1b}".
std::string debug_quoted(std::string_view text);

// JSON string, appended to `out`: "\n", "\r", "\t", "\b", "\f", other control characters as
// "\u0001"; everything else, DEL and non-ASCII included, as it is (UTF-8).
void append_json_string(std::string& out, std::string_view text);

} // namespace platform
