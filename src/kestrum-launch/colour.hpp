// Colours a plain run would print. A tool the daemon runs writes into a pipe, so a compiler that
// colours its diagnostics only on a terminal would print them plain; when the build's standard
// error is a terminal the launcher adds to the line the options that make it colour as it would
// have there. The options are part of the line sent, so the daemon keys them: a coloured run is
// never replayed to a build that reads plain text, nor the other way round. An option the object
// would record (gcc writes a -flto compile's options into it, and -fdiagnostics-urls into its
// debug information) is not added: the object stays the plain build's.
// Thread-safety: reads the environment and the terminal database; one call at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_launch {

// The compilers whose automatic colouring is followed; the others get nothing.
enum class ColourRule {
  Gcc,   // gcc, g++ (and cc, c++ that lead to them): colours and links to the option docs
  Clang, // clang, clang++: colours when the terminal database gives the terminal colours
  Rustc, // rustc: colours unless NO_COLOR is set
  None,
};

// The rule for the tool as written (`tool`) and the file it resolves to (`resolved`, when known):
// the file's name decides when it names a compiler, else the name written does.
ColourRule colour_rule(std::string_view tool, std::optional<std::string_view> resolved);

// What the compilers look at to decide: whether standard error is a terminal, and the variables
// they read (null when unset).
struct Terminal {
  bool stderr_is_terminal = false;
  const char* term = nullptr;
  const char* colorterm = nullptr;
  const char* gcc_urls = nullptr;
  const char* term_urls = nullptr;
  const char* no_color = nullptr;
};
// This process's.
Terminal this_terminal();

// The options to put in front of the arguments of a line run by `rule` on `terminal`: none when
// the line chooses its colours itself, or a plain run would not colour either.
std::vector<std::string> colour_options(ColourRule rule, const std::vector<std::string>& args,
                                        const Terminal& terminal);

} // namespace kestrum_launch
