// Reading the text of sources, headers and depfiles, and the backslash-newline splicing both the
// include scanner and the depfile parser apply. Pure functions, callable from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace kestrum_depgraph::source_text {

// The whole file as bytes.
std::expected<std::string, platform::IoError> read_whole_file(const std::string& path);

// The whole file as UTF-8 text; ill-formed sequences become U+FFFD, so a Latin-1 comment does
// not hide the (ASCII) directives of a header. Absent when the file cannot be read.
std::optional<std::string> read_source_text(const std::string& path);

// Every backslash directly followed by a line break (LF, CR LF or a lone CR) is replaced,
// together with the break, by `replacement` (empty or one blank). Other backslashes stay.
std::string splice_lines(std::string_view text, std::string_view replacement);

} // namespace kestrum_depgraph::source_text
