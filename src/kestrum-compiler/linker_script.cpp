/*
 * Cuts a script into tokens, then walks them command by command and gathers the names listed by
 * INPUT, GROUP and AS_NEEDED. An unclosed comment or quote, an unknown command or an unbalanced
 * parenthesis gives none rather than the operands read so far, so a caller never gets a partial
 * list. The test for binary inputs stands apart and looks only at leading bytes.
 */
#include "kestrum-compiler/linker_script.hpp"

#include <array>

#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler::linker_script {
namespace {

// Script tokens: "(", ")", "," and words; quoted names keep their spaces.
struct Token {
  std::string text;
  // Set only for unquoted "(", ")" and ",", so a quoted "(" stays a name and opens no list.
  bool punct = false;
};

std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (s.substr(i).starts_with("/*")) {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '(' || c == ')' || c == ',') {
      out.push_back({std::string(1, c), true});
      ++i;
    } else if (c == '"') {
      const auto end = s.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({std::string(s.substr(i + 1, end - i - 1)), false});
      i = end + 1;
    } else {
      constexpr std::string_view kEndOfWord = " \t\n\r\f\v;(),\"";
      std::size_t j = i;
      while (j < s.size() && kEndOfWord.find(s[j]) == std::string_view::npos &&
             !s.substr(j).starts_with("/*"))
        ++j;
      out.push_back({std::string(s.substr(i, j - i)), false});
      i = j;
    }
  }
  return out;
}

bool is_open(const Token& t) {
  return t.punct && t.text == "(";
}

constexpr std::array<std::string_view, 3> kFileLists = {"INPUT", "GROUP", "AS_NEEDED"};
constexpr std::array<std::string_view, 3> kNoEffect = {"OUTPUT_FORMAT", "OUTPUT_ARCH", "TARGET"};

} // namespace

bool is_binary_input(std::string_view head) {
  // The literal is split because a hex escape takes in all hex digits that follow, and "E" is one.
  return head.starts_with("\x7f"
                          "ELF") ||
         head.starts_with("!<arch>\n") || head.starts_with("!<thin>\n");
}

std::optional<std::vector<Operand>> implicit_script_operands(std::string_view script) {
  const auto tokens = tokenize(script);
  if (!tokens) return std::nullopt;
  std::vector<Operand> operands;
  std::size_t i = 0;
  const std::size_t n = tokens->size();
  while (i < n) {
    const Token& command = (*tokens)[i];
    if (command.punct || i + 1 >= n || !is_open((*tokens)[i + 1])) return std::nullopt;
    const bool files = is_one_of(command.text, kFileLists);
    if (!files && !is_one_of(command.text, kNoEffect)) return std::nullopt;
    // Inside a file list, AS_NEEDED opens a nested list; elsewhere arguments are plain words.
    int depth = 0;
    // Starts on the "(", which makes the depth 1, and breaks on its matching ")". "GROUP ( a.o
    // AS_NEEDED ( -lm ) )" runs through depths 1, 2, 1, 0 and gives the file "a.o" and the library
    // "m".
    for (i += 1; i < n; ++i) {
      const Token& t = (*tokens)[i];
      if (is_open(t)) {
        ++depth;
      } else if (t.punct && t.text == ")") {
        if (--depth == 0) break;
      } else if (t.punct) {
        continue;
      } else if (files) {
        if (t.text == "AS_NEEDED" && i + 1 < n && is_open((*tokens)[i + 1])) continue;
        if (t.text.starts_with("-l") && t.text.size() > 2)
          operands.push_back({t.text.substr(2), true});
        else
          operands.push_back({t.text, false});
      }
    }
    // The tokens ran out before the list was closed.
    if (depth != 0) return std::nullopt;
    ++i;
  }
  return operands;
}

} // namespace kestrum_compiler::linker_script
