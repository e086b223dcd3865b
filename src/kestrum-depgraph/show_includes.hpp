// The "Note: including file:" lines that /showIncludes makes an MSVC-style compiler print (in
// English or a localised form): the headers they name, and the output without them. Pure
// function, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kestrum-depgraph/scanner.hpp"

namespace kestrum_depgraph::show_includes {

using scanner::ScanResult;

// Returns the headers in the order named (each once, the source left out) and the captured
// stream with the include lines removed; every other line is kept byte for byte.
std::pair<ScanResult, std::string>
parse_show_includes(std::string_view output, const std::string& source, const std::string& cwd);

} // namespace kestrum_depgraph::show_includes
