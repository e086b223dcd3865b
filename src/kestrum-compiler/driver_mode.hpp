// The mode a clang driver runs in: from its file name ("clang-cl", "clang-cpp", "clang++-14") as
// clang itself reads it, then from the last "--driver-mode=" of the line, which overrides the
// name. A clang in "cl" mode takes MSVC-style lines and writes ".obj" files; in "cpp" mode it only
// preprocesses. Pure functions over text, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrum_compiler {

enum class ClangMode { Gcc, Cpp, Cl, Other };

ClangMode clang_mode_for_name(std::string_view program);
ClangMode clang_mode_for_line(std::string_view program, std::span<const std::string> args);

} // namespace kestrum_compiler
