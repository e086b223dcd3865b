// Test support: command lines from text, and the paths of a list of inputs or outputs. Test
// binaries only; plain functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum_testing {

// Splits a command line at single spaces; no quoting (tables use words without spaces).
inline std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < line.size()) {
    auto space = line.find(' ', from);
    if (space == std::string_view::npos) space = line.size();
    if (space > from) out.emplace_back(line.substr(from, space - from));
    from = space + 1;
  }
  return out;
}

inline std::vector<std::string> paths_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.path());
  return out;
}

} // namespace kestrum_testing
