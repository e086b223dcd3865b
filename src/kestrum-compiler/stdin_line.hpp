// Whether a command line reads standard input: a source, a linker input or a crate root given as
// "-" (`gcc -x c -c -`, `rustc -`) or as a path to the descriptor itself (/dev/stdin). A run by
// the daemon has an empty standard input of its own, so such a line is no line it may run: the
// one the build started must run it where that input is. Header-only, as kestrum-launch asks the
// same question before it sends a line and links nothing of the daemon's. Pure functions over
// text, callable from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace kestrum_compiler::stdin_line {

// What the daemon answers for such a line (an error: the client runs the line itself).
inline constexpr std::string_view kNotRunHere =
    "the line reads standard input, which a run by the daemon would not have";

// The words that name this process's standard input as a file to read.
inline bool names_standard_input(std::string_view word) {
  return word == "-" || word == "/dev/stdin" || word == "/dev/fd/0" || word == "/proc/self/fd/0";
}

// Whether any word of `words` (a line's arguments, response files expanded or their words beside
// them) reads standard input. The value of an option that names an output or a make target is
// no input: "-o -" writes standard output, "-MT -" names a target.
inline bool reads_standard_input(std::span<const std::string> words) {
  constexpr std::array<std::string_view, 4> kNotRead = {"-o", "-MF", "-MT", "-MQ"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (std::find(kNotRead.begin(), kNotRead.end(), w) != kNotRead.end()) {
      ++i;
      continue;
    }
    if (names_standard_input(w)) return true;
  }
  return false;
}

} // namespace kestrum_compiler::stdin_line
