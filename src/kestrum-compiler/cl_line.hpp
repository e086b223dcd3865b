// The rules of a cl-style compile line (cl itself, or clang in its cl mode) that the classifier
// needs beside the GNU ones: "/c", the options that name the object and the name they give it,
// the options whose value is the next argument, and the options the cache cannot reproduce. Pure
// functions over text, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// cl takes "\" as a separator and "/Fo:NAME" as "/Fo NAME"; clang in cl mode on this platform
// takes neither: "/Fosub\" names "sub\.obj" and "/Fo:x.obj" the file ":x.obj".
enum class ClDriver { Cl, Clang };

// An argument "/NAME" without a further "/" is a switch ("/DX=a.c", "/nologo"); a path has more
// components.
bool is_cl_switch(std::string_view a);

// The value of the object-naming option at `args[i]` ("/Fo", "-Fo", "/o", "-o", joined, "/o" and
// "-o" also separate); advances `i` past a separate value. None for any other argument, and for
// a final "/o" without its value.
std::optional<std::string_view> cl_output_option(std::span<const std::string> args, std::size_t& i,
                                                 ClDriver driver);

// Options whose value is the next argument when written alone ("/I inc", "/D X").
bool cl_takes_separate_value(std::string_view a);

// "/TC" and "/TP" compile every operand as a source, whatever its extension.
bool cl_compiles_every_operand(std::string_view a);

// Whether the compile writes something other than the object the classifier names, or no
// object, or reads a file nobody names: listings, maps, preprocessed text, precompiled headers
// made or used, browse, documentation and dependency files, sources given by option, and options
// handed to clang past the cl reading ("/clang:") other than code-generation and warning ones.
bool cl_option_not_cached(std::string_view a, ClDriver driver);

// The object a compile of `source` writes when the last object-naming option had `value` (none
// when the line has none): beside the working directory, in a directory the value ends with, or
// the value itself with ".obj" added when its file name has no extension.
std::string cl_object_name(std::optional<std::string_view> value, std::string_view source,
                           ClDriver driver);

// Whether `value` names a directory (or nothing), so that each source gets its own object in it.
bool cl_output_is_directory(std::string_view value, ClDriver driver);

// Whether the object carries debug information, which holds the compiler's whole command line:
// an option added to the line changes the object.
bool cl_records_command_line(std::span<const std::string> args);

// Whether the line itself asks for the "Note: including file:" lines, in either spelling.
bool cl_asks_show_includes(std::span<const std::string> args);

} // namespace kestrum_compiler
