// The small linker scripts that stand in for shared libraries ("libc.so" holding
// `GROUP ( /lib/.../libc.so.6 ... )`): which files and libraries they make the link read.
// Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler::linker_script {

// One operand of INPUT, GROUP or AS_NEEDED: a file name, or "-lNAME" for a library.
struct Operand {
  std::string text;
  bool library = false; // `text` is the NAME of "-lNAME"
};

// Whether `head` (the first bytes of a file) starts an ELF object or an archive, which the
// linker reads as they are rather than as a script.
bool is_binary_input(std::string_view head);

// The operands of a script made only of INPUT, GROUP, AS_NEEDED, OUTPUT_FORMAT, OUTPUT_ARCH and
// TARGET commands and comments, in order; none for any other script, whose effect on the link
// is more than the files it names.
std::optional<std::vector<Operand>> implicit_script_operands(std::string_view script);

} // namespace kestrum_compiler::linker_script
