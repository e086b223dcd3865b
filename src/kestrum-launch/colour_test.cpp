// Which compilers the launcher colours for, and when: the rules of gcc, clang and rustc for
// their automatic colours, read from what a plain run looks at. (The end-to-end tests run the
// real compilers on a terminal beside the launcher.)
#include "kestrum-launch/colour.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrum-launch/terminfo.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_launch {
namespace {

using Options = std::vector<std::string>;

// A resolved file name that gives a rule wins; the name as written is tried only when the file's
// name gives None. "cc" is therefore Gcc or Clang by what it leads to.
TEST(LaunchColour, TheRuleOfEachToolName) {
  using R = ColourRule;
  // Words are compared whole after version words are dropped from the right: "mycc" does not count
  // as "cc", "clang-cpp-14" loses "14" and stops at "cpp", and "12" runs out of words, so all
  // three give None.
  const std::tuple<const char*, std::optional<std::string_view>, R> rows[] = {
      {"gcc", std::nullopt, R::Gcc},
      {"/usr/bin/g++-12", std::nullopt, R::Gcc},
      {"x86_64-linux-gnu-gcc-12", std::nullopt, R::Gcc},
      {"cc", "/usr/bin/x86_64-linux-gnu-gcc-12", R::Gcc},
      {"cc", "/usr/lib/llvm-14/bin/clang", R::Clang}, // the file decides
      {"c++", std::nullopt, R::Gcc},
      {"clang", std::nullopt, R::Clang},
      {"clang++-14", std::nullopt, R::Clang},
      {"rustc", "/usr/lib/rust/bin/rustc", R::Rustc},
      {"gcc-ar-12", std::nullopt, R::None},
      {"clang-cl", std::nullopt, R::None},
      {"clang-cpp-14", std::nullopt, R::None},
      {"ld", std::nullopt, R::None},
      {"ar", std::nullopt, R::None},
      {"12", std::nullopt, R::None},
      {"mycc", "/usr/bin/mycc", R::None},
  };
  for (const auto& [tool, resolved, rule] : rows)
    EXPECT_EQ(colour_rule(tool, resolved), rule) << tool;
}

TEST(LaunchColour, GccColoursAndLinksAsOnTheTerminal) {
  const Options both = {"-fdiagnostics-color=always", "-fdiagnostics-urls=always"};
  const Options colour = {"-fdiagnostics-color=always"};
  // Terminal is filled by position (terminal flag, TERM, COLORTERM, GCC_URLS, TERM_URLS,
  // NO_COLOR), and the fields a row leaves out stay null, which means unset. A new field in the
  // middle of Terminal would silently shift these rows.
  struct Row {
    Terminal t;
    Options args;
    Options want;
  };
  // An empty COLORTERM still counts as set, so "xterm" with "" gets links and "xterm" with null
  // does not. Options match by prefix: "-ggdb3" falls under "-g", but "-fno-lto" does not begin
  // with "-flto" and keeps both options.
  const Row rows[] = {
      {{true, "xterm-256color"}, {"-c", "a.c"}, both},
      {{false, "xterm-256color"}, {"-c", "a.c"}, {}},
      {{true, nullptr}, {}, {}},
      {{true, "dumb"}, {}, {}},
      {{true, "linux"}, {}, colour},
      {{true, "xterm"}, {}, colour},
      {{true, "xterm", ""}, {}, both},
      {{true, "xterm", "truecolor"}, {}, both},
      {{true, "xterm-256color", "gnome-terminal"}, {}, colour},
      {{true, "xterm-256color", "xfce4-terminal"}, {}, colour},
      {{true, "linux", nullptr, "st"}, {}, both},
      {{true, "xterm", nullptr, nullptr, "bel"}, {}, both},
      {{true, "vt100"}, {}, both},
      // A line that chooses for itself keeps its choice.
      {{true, "xterm-256color"}, {"-fno-diagnostics-color"}, {}},
      {{true, "xterm-256color"}, {"-fdiagnostics-color=auto"}, {}},
      {{true, "xterm-256color"}, {"-fdiagnostics-plain-output"}, {}},
      {{true, "xterm-256color"}, {"-fdiagnostics-format=json"}, {}},
      {{true, "xterm-256color"}, {"-fdiagnostics-urls=never"}, colour},
      // What the object records is never added: the options of a -flto compile, the links
      // where the debug information or -frecord-gcc-switches record the line.
      {{true, "xterm-256color"}, {"-flto", "-c", "a.c"}, {}},
      {{true, "xterm-256color"}, {"-flto=auto", "-c", "a.c"}, {}},
      {{true, "xterm-256color"}, {"@args"}, {}},
      {{true, "xterm-256color"}, {"-g", "-c", "a.c"}, colour},
      {{true, "xterm-256color"}, {"-ggdb3", "-c", "a.c"}, colour},
      {{true, "xterm-256color"}, {"-frecord-gcc-switches", "-c", "a.c"}, colour},
      {{true, "xterm-256color"}, {"-fno-lto", "-c", "a.c"}, both},
  };
  for (const Row& row : rows)
    EXPECT_EQ(colour_options(ColourRule::Gcc, row.args, row.t), row.want)
        << (row.t.term ? row.t.term : "(unset)") << " " << ::testing::PrintToString(row.args);
}

TEST(LaunchColour, RustcAndClangAndTheRest) {
  const Terminal xterm{true, "xterm-256color"};
  EXPECT_EQ(colour_options(ColourRule::Rustc, {}, xterm), Options{"--color=always"});
  // For rustc the terminal database plays no part: any TERM but "dumb" is enough, so vt100 gets
  // colours here although clang's rule would ask for a colour count above zero.
  EXPECT_EQ(colour_options(ColourRule::Rustc, {}, Terminal{true, "vt100"}),
            Options{"--color=always"});
  EXPECT_EQ(colour_options(ColourRule::Rustc, {}, Terminal{true, "dumb"}), Options{});
  // NO_COLOR turns colours off only when it has a value; the next check passes it set but empty
  // and expects colours.
  EXPECT_EQ(colour_options(ColourRule::Rustc, {},
                           Terminal{true, "xterm", nullptr, nullptr, nullptr, "1"}),
            Options{});
  EXPECT_EQ(
      colour_options(ColourRule::Rustc, {}, Terminal{true, "xterm", nullptr, nullptr, nullptr, ""}),
      Options{"--color=always"});
  // The prefix "--color" also matches the form with a separate value; the value itself is not
  // looked at.
  EXPECT_EQ(colour_options(ColourRule::Rustc, {"--color", "never"}, xterm), Options{});
  EXPECT_EQ(colour_options(ColourRule::Rustc, {"--error-format=json"}, xterm), Options{});
  // The line's own options are tested before the terminal database is read, so this result and the
  // next hold whatever entry the machine has for xterm-256color.
  EXPECT_EQ(colour_options(ColourRule::Clang, {"--driver-mode=cl"}, xterm), Options{});
  EXPECT_EQ(colour_options(ColourRule::Clang, {"-fno-color-diagnostics"}, xterm), Options{});
  EXPECT_EQ(colour_options(ColourRule::Clang, {}, Terminal{false, "xterm-256color"}), Options{});
  EXPECT_EQ(colour_options(ColourRule::None, {}, xterm), Options{});
}

// A compiled entry: header, names, no booleans, `numbers` numeric capabilities of `width` bytes
// with `colors` at its place, no strings.
std::string entry(std::size_t width, std::size_t numbers, int colours) {
  std::string b;
  // The format is little-endian whatever the host, so the low byte goes first.
  const auto put16 = [&](int v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  // The magic number tells the reader the width of the numbers: octal 0432 for 16-bit ones, 01036
  // for 32-bit ones. It must agree with `width`, which shapes the loop below.
  put16(width == 4 ? 01036 : 0432);
  const std::string names = "fake|a fake terminal!"; // odd: the numbers need padding
  put16(static_cast<int>(names.size() + 1));
  put16(1); // one boolean: the numbers then start on an odd offset and are padded
  // This is a count of numbers, not of bytes. The two zeros after it, the string count and the
  // string table's size, complete the six 16-bit fields of the 12-byte header.
  put16(static_cast<int>(numbers));
  put16(0);
  put16(0);
  b += names;
  b.push_back('\0');
  b.push_back('\1');
  // 12 header bytes, 22 of names with their NUL and 1 boolean make 35, so one zero byte is added
  // and the numbers start at offset 36.
  if (b.size() % 2) b.push_back('\0');
  for (std::size_t i = 0; i < numbers; ++i) {
    // `colors` is the number at index 13, counted from 0; -1 marks an absent one. With 10 numbers
    // the index is never reached and `colours` is not written at all.
    const int v = i == 13 ? colours : -1;
    // Low byte first again: 256 in four bytes is 00 01 00 00, and -1 gives ff in each byte at
    // either width.
    for (std::size_t k = 0; k < width; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }
  return b;
}

TEST(LaunchTerminfo, TheColoursOfAnEntryWhereNcursesFindsIt) {
  const kestrum_testing::TempDir dir("kestrum-terminfo");
  // ncurses files an entry under the first letter of its name, or under that letter's code in hex,
  // as with 66 for "f" below.
  dir.write("f/fake16", entry(2, 15, 8));
  dir.write("f/fake32", entry(4, 15, 256));
  dir.write("66/fakehex", entry(2, 15, 88));
  dir.write("f/fakeshort", entry(2, 10, 8)); // ends before `colors`
  dir.write("f/fakenone", entry(2, 15, -1));
  dir.write("f/fakebroken", "not an entry");
  const char* old = std::getenv("TERMINFO");
  // The value is copied before setenv, which may invalidate what getenv returned; afterwards `old`
  // only tells whether the variable was set.
  const std::string kept = old ? old : "";
  ::setenv("TERMINFO", dir.path().c_str(), 1);
  // EXPECT rather than ASSERT from here on: a failed ASSERT would return before TERMINFO is put
  // back, and later tests would search this directory.
  EXPECT_EQ(terminfo_colours("fake16"), 8);
  EXPECT_EQ(terminfo_colours("fake32"), 256);
  EXPECT_EQ(terminfo_colours("fakehex"), 88);
  // A readable entry without a colour count gives -1, while an entry that is missing or malformed
  // gives nullopt. Clang's rule treats both as no colours.
  EXPECT_EQ(terminfo_colours("fakeshort"), -1);
  EXPECT_EQ(terminfo_colours("fakenone"), -1);
  EXPECT_EQ(terminfo_colours("fakebroken"), std::nullopt);
  EXPECT_EQ(terminfo_colours("no-such-terminal"), std::nullopt);
  EXPECT_EQ(terminfo_colours("../x"), std::nullopt);
  EXPECT_EQ(terminfo_colours(""), std::nullopt);
  // This goes through the same lookup, so it must run while TERMINFO still points at the made-up
  // entries.
  EXPECT_EQ(colour_options(ColourRule::Clang, {}, Terminal{true, "fake16"}),
            Options{"-fcolor-diagnostics"});
  EXPECT_EQ(colour_options(ColourRule::Clang, {}, Terminal{true, "fakenone"}), Options{});
  if (old)
    ::setenv("TERMINFO", kept.c_str(), 1);
  else
    ::unsetenv("TERMINFO");
  // The system's database, where it has these entries.
  if (const auto x = terminfo_colours("xterm-256color")) {
    EXPECT_EQ(*x, 256);
  }
  if (const auto v = terminfo_colours("vt100")) {
    EXPECT_EQ(*v, -1);
  }
}

} // namespace
} // namespace kestrum_launch
