// Unicode default lower-case mapping of UTF-8 text (full mappings, final sigma), with an ASCII
// fast path; the slow path goes through ICU. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` must be valid UTF-8.
std::string to_lower_utf8(std::string_view text);

} // namespace platform
