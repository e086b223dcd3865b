/*
 * Flattens "@file" arguments into one word list by recursion: each file is read, split, and its
 * words expanded in turn before the next argument, which keeps them in order. A single byte
 * budget, passed by reference, shrinks with each file read at whatever depth. Words given directly
 * in `args` are dropped, so a line without response files yields an empty list.
 */
#include "kestrum-launch/response_words.hpp"

#include "kestrum-launch/small_file.hpp"

namespace kestrum_launch {

namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxBytes = 4u << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void expand(const std::vector<std::string>& args, int depth, std::size_t& budget,
            std::vector<std::string>& out, bool top) {
  for (const std::string& a : args) {
    // A lone "@" names no file and is an ordinary word.
    if (a.size() < 2 || a.front() != '@' || depth >= kMaxDepth) {
      if (!top) out.push_back(a);
      continue;
    }
    // The remaining budget is the read limit, so the subtraction below cannot wrap.
    const std::optional<std::string> text = read_small_file(a.substr(1), budget);
    if (!text) {
      if (!top) out.push_back(a);
      continue;
    }
    budget -= text->size();
    expand(split_response_text(*text), depth + 1, budget, out, false);
  }
}

} // namespace

std::vector<std::string> split_response_text(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before the quotes, so a backslash escapes inside them too; one that ends the text is
    // kept literally.
    if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote so that '' still gives an empty word.
      in_word = true;
    } else if (is_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> response_words(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::size_t budget = kMaxBytes;
  expand(args, 0, budget, out, true);
  return out;
}

} // namespace kestrum_launch
