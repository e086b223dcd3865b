/*
 * Turns what a build left on disk into a map from relative path to contents, and turns two such
 * maps into a readable list of differences. Depfiles go through the parser first and are stored as
 * normalised text, so the comparison itself is plain string equality. Cleaning and running ninja
 * are separate steps: a caller cleans, runs, then collects.
 */
#include "build_compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>

namespace e2e {

Depfile parse_depfile(const std::string& text) {
  Depfile d;
  std::vector<std::string>* side = &d.targets;
  std::string word;
  const auto flush = [&] {
    // The move leaves `word` in an unspecified state, hence the clear after it. Empty words are
    // dropped, so runs of blanks add nothing.
    if (!word.empty()) side->push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == '\n') { // a continuation
        flush();
        ++i;
        continue;
      }
      // Before any other character the backslash is kept as an ordinary one.
      if (n == ' ' || n == '#' || n == '\\') {
        word += n;
        ++i;
        continue;
      }
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      word += '$';
      ++i;
    } else if (c == ':' && side == &d.targets &&
               (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' ||
                text[i + 1] == '\\')) {
      // A colon ends the targets only before a blank, newline, backslash or the end of the text:
      // "c:/a.o: b.c" gives the target "c:/a.o". Among dependencies it is an ordinary character.
      flush();
      side = &d.deps;
    } else if (c == '\n') {
      flush();
      side = &d.targets; // the next rule, if any
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
    } else {
      word += c;
    }
  }
  // Keeps the last word of a text that has no final newline.
  flush();
  return d;
}

Outputs collect_outputs(const fs::path& root) {
  Outputs out;
  const fs::path dir = root / "out";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string rel = fs::relative(e.path(), root).native();
    if (rel.ends_with(".d")) {
      const Depfile d = parse_depfile(bytes);
      bytes =
          fmt::format("targets: {}\ndeps: {}\n", fmt::join(d.targets, " "), fmt::join(d.deps, " "));
    }
    out.emplace(rel, std::move(bytes));
  }
  return out;
}

std::string describe_differences(const Outputs& expected, const Outputs& actual) {
  std::string text;
  for (const auto& [path, bytes] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      text += fmt::format("missing: {}\n", path);
      continue;
    }
    if (it->second == bytes) continue;
    // When one side is a prefix of the other this stops at the shorter length: "AB" against "ABC"
    // gives 2.
    std::size_t at = 0;
    while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
    text += fmt::format("differs: {} ({} bytes expected, {} made, first difference at {})\n", path,
                        bytes.size(), it->second.size(), at);
    // Only textual outputs are shown, in escaped form so that newlines and blanks can be seen.
    if (path.ends_with(".d") || path.ends_with(".stdout") || path.ends_with(".stderr") ||
        path.ends_with(".rc"))
      text += fmt::format("  expected: {:?}\n  made:     {:?}\n", bytes, it->second);
  }
  for (const auto& [path, bytes] : actual)
    if (!expected.contains(path)) text += fmt::format("unexpected: {}\n", path);
  return text;
}

void clean_outputs(const fs::path& root) {
  fs::remove_all(root / "out");
  fs::remove(root / ".ninja_log");
  fs::remove(root / ".ninja_deps");
}

kestrum_test_client::RunResult run_ninja(const fs::path& root, const std::vector<std::string>& env,
                                         std::chrono::milliseconds limit) {
  // `-k 0` lets ninja go on after failed commands, so one failure does not hide the other outputs.
  return kestrum_test_client::run_bounded({{"ninja", "-k", "0", "-j4"}, env, root.native(), limit});
}

} // namespace e2e
