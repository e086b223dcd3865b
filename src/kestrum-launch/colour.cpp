#include "kestrum-launch/colour.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kestrum-launch/terminfo.hpp"

namespace kestrum_launch {

namespace {

bool same(const char* a, const char* b) {
  return a && std::strcmp(a, b) == 0;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The compiler a file name stands for: its last dash-separated word that is not a version
// ("x86_64-linux-gnu-gcc-12" is gcc, "clang-14" clang; "gcc-ar-12" and "clang-cl" are none).
ColourRule rule_of_name(std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  std::string_view word;
  while (!path.empty()) {
    const auto dash = path.rfind('-');
    word = dash == std::string_view::npos ? path : path.substr(dash + 1);
    if (!all_digits(word) && word.find('.') == std::string_view::npos) break;
    if (dash == std::string_view::npos) return ColourRule::None;
    path = path.substr(0, dash);
  }
  if (word == "gcc" || word == "g++" || word == "cc" || word == "c++") return ColourRule::Gcc;
  if (word == "clang" || word == "clang++") return ColourRule::Clang;
  if (word == "rustc") return ColourRule::Rustc;
  return ColourRule::None;
}

bool any_starts_with(const std::vector<std::string>& args,
                     std::initializer_list<std::string_view> prefixes) {
  for (const std::string& a : args)
    for (std::string_view p : prefixes)
      if (std::string_view(a).starts_with(p)) return true;
  return false;
}

// GCC colours when standard error is a terminal whose TERM is set and not "dumb".
bool gcc_colours(const Terminal& t) {
  return t.stderr_is_terminal && t.term && !same(t.term, "dumb");
}

// GCC adds links to the option documentation where it colours, except for terminals known to
// show the escapes as garbage; GCC_URLS or TERM_URLS (whose value then picks the form) overrule
// the guesses by TERM.
bool gcc_links(const Terminal& t) {
  if (!gcc_colours(t)) return false;
  if (same(t.colorterm, "xfce4-terminal") || same(t.colorterm, "gnome-terminal")) return false;
  if (t.gcc_urls || t.term_urls) return true;
  if (same(t.term, "linux")) return false;
  if (same(t.term, "xterm") && !t.colorterm) return false;
  return true;
}

// Clang colours when its terminal database gives the terminal any colours.
bool clang_colours(const Terminal& t) {
  if (!t.stderr_is_terminal || !t.term) return false;
  const auto colours = terminfo_colours(t.term);
  return colours && *colours > 0;
}

// rustc colours on a terminal whose TERM is set and not "dumb", unless NO_COLOR has a value.
bool rustc_colours(const Terminal& t) {
  return t.stderr_is_terminal && t.term && !same(t.term, "dumb") &&
         !(t.no_color && *t.no_color != '\0');
}

} // namespace

ColourRule colour_rule(std::string_view tool, std::optional<std::string_view> resolved) {
  if (resolved) {
    if (const ColourRule rule = rule_of_name(*resolved); rule != ColourRule::None) return rule;
  }
  return rule_of_name(tool);
}

Terminal this_terminal() {
  return Terminal{::isatty(2) == 1,        std::getenv("TERM"),      std::getenv("COLORTERM"),
                  std::getenv("GCC_URLS"), std::getenv("TERM_URLS"), std::getenv("NO_COLOR")};
}

std::vector<std::string> colour_options(ColourRule rule, const std::vector<std::string>& args,
                                        const Terminal& terminal) {
  if (!terminal.stderr_is_terminal) return {};
  switch (rule) {
  case ColourRule::Gcc:
    // GCC writes the options of a -flto compile into the object, -fdiagnostics-color too: an
    // object must not differ from the plain build's, so such a line (or one whose options are
    // in a response file the launcher does not read) gets nothing.
    if (any_starts_with(args,
                        {"-fdiagnostics-color", "-fno-diagnostics-color",
                         "-fdiagnostics-format=", "-fdiagnostics-plain-output", "-flto", "@"}) ||
        !gcc_colours(terminal))
      return {};
    // The debug information (-g) and -frecord-gcc-switches record -fdiagnostics-urls, though not
    // -fdiagnostics-color: such a line keeps its colours without the links.
    if (any_starts_with(
            args, {"-fdiagnostics-urls", "-fno-diagnostics-urls", "-g", "-frecord-gcc-switches"}) ||
        !gcc_links(terminal))
      return {"-fdiagnostics-color=always"};
    return {"-fdiagnostics-color=always", "-fdiagnostics-urls=always"};
  case ColourRule::Clang:
    // Options that name the MSVC-style driver or clang's own colour choice leave it alone.
    if (any_starts_with(args,
                        {"-fcolor-diagnostics", "-fno-color-diagnostics", "-fdiagnostics-color",
                         "-fno-diagnostics-color", "-fdiagnostics-format=", "--driver-mode="}) ||
        !clang_colours(terminal))
      return {};
    return {"-fcolor-diagnostics"};
  case ColourRule::Rustc:
    if (any_starts_with(args, {"--color", "--error-format"}) || !rustc_colours(terminal)) return {};
    return {"--color=always"};
  case ColourRule::None:
    break;
  }
  return {};
}

} // namespace kestrum_launch
