// How a GNU-dialect archiver (GNU ar, llvm-ar) reads its command line: the operation and its
// modifiers may be one word of letters before the operands (`ar rcs lib.a a.o`) or come in
// groups of dashed letters anywhere (`ar -r -c -s lib.a a.o`), and long options (`--thin`,
// `--plugin NAME`) may stand anywhere before `--`, also after the letters or among the operands.
// Header-only, as kestrum-launch reads archive lines too and links nothing of the daemon's. Pure
// functions over text, callable from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler::ar_line {

enum class Dialect { Gnu, Llvm };

struct ArWords {
  // The letters of the operation and its modifiers, of every group in line order.
  std::string letters;
  // The long options in line order, each followed by its separate value when it takes one.
  std::vector<std::string> options;
  // The value of GNU ar's "l" modifier (the library dependencies it records).
  std::optional<std::string> libdeps;
  // The indexes (into the line) of the operands: the member to insert at, the count, the
  // archive, then the members.
  std::vector<std::size_t> operands;
  // The index of the first response file (whose words the archiver reads in its place).
  std::optional<std::size_t> response_file;
  // Set when the line is not read so: letters whose reading is unsure.
  std::optional<std::string> unread;

  bool has(char letter) const { return letters.find(letter) != std::string::npos; }
  bool has_option(std::string_view name) const {
    return std::find(options.begin(), options.end(), name) != options.end();
  }
};

// The long options that take a value, given as `--NAME=VALUE` or as `--NAME VALUE`.
inline bool takes_value(std::string_view option) {
  constexpr std::array<std::string_view, 6> kValued = {
      "--plugin", "--target", "--output", "--record-libdeps", "--format", "--rsp-quoting"};
  return std::find(kValued.begin(), kValued.end(), option) != kValued.end();
}

inline ArWords read_ar_words(std::span<const std::string> args, Dialect dialect) {
  ArWords w;
  bool letters_seen = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.starts_with("@") && !w.response_file) w.response_file = i;
    if (!options_end && a == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && a.starts_with("--")) {
      w.options.emplace_back(a);
      // A separate value does not begin with "-" (llvm-ar reads "--target -x" so).
      if (takes_value(a) && i + 1 < args.size() &&
          (args[i + 1].empty() || !args[i + 1].starts_with("-")))
        w.options.push_back(args[++i]);
      continue;
    }
    const bool dashed = !options_end && a.size() > 1 && a.front() == '-';
    if (!dashed && letters_seen) {
      w.operands.push_back(i);
      continue;
    }
    // A group of letters: the first word that is no option when none came before, or a dashed
    // one anywhere before `--`.
    letters_seen = true;
    const std::string_view group = dashed ? a.substr(1) : a;
    for (std::size_t k = 0; k < group.size(); ++k) {
      w.letters.push_back(group[k]);
      if (group[k] != 'l' || dialect != Dialect::Gnu) continue;
      // GNU ar's "l" takes a value: the rest of a dashed group, else the next word.
      if (dashed && k + 1 < group.size()) {
        w.libdeps = std::string(group.substr(k + 1));
      } else if (!dashed && k + 1 < group.size()) {
        w.unread = "the letters after \"l\" would be read as its value";
        return w;
      } else if (i + 1 < args.size()) {
        w.libdeps = args[++i];
      }
      break;
    }
  }
  return w;
}

} // namespace kestrum_compiler::ar_line
