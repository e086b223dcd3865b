// The members of a thin archive ("!<thin>"): it holds only their headers, a symbol table and the
// names, and the linker reads each member from its own file, named relative to the archive's
// directory. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler::thin_archive {

// Whether `head` (the first bytes of a file) opens a thin archive.
bool is_thin_archive(std::string_view head);

// The member paths of the thin archive `bytes` (the whole file), as recorded (relative to the
// archive's directory unless absolute), in order; none when the archive is malformed.
std::optional<std::vector<std::string>> members(std::string_view bytes);

} // namespace kestrum_compiler::thin_archive
