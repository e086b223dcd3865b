/*
 * Splits captured compiler output into header paths and the remaining text. The output is cut into
 * lines, one note prefix is chosen for all of them, and each line starting with it is taken out
 * and its path resolved. Matching uses the decoded text, while kept lines are copied from their
 * raw bytes, so text that is not UTF-8 passes through unaltered. One resolver serves the whole
 * call, and what it gathered is moved into the result at the end.
 */
#include "kestrum-depgraph/show_includes.hpp"

#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::show_includes {

using kestrum_core::NormalizedPath;
using namespace unicode_text;
using depfile::DepPathResolver;

namespace {

constexpr std::string_view kEnglishPrefix = "Note: including file:";

// The raw part views the caller's output and is valid only as long as that is; the text is owned
// because decoding can change bytes.
struct Line {
  std::string_view raw; // the bytes with their terminator
  std::string text;     // without the terminator, read as UTF-8
};

// The raw parts joined give the output again: "a\r\nb" becomes "a\r\n" with text "a", then "b". A
// carriage return is stripped only before a line feed.
std::vector<Line> split_lines(std::string_view output) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < output.size()) {
    auto lf = output.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? output.size() : lf + 1;
    std::string_view raw = output.substr(pos, end - pos);
    std::string_view body = raw;
    if (!body.empty() && body.back() == '\n') {
      body.remove_suffix(1);
      if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    }
    lines.push_back(Line{raw, platform::utf8_lossy(body)});
    pos = end;
  }
  return lines;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text before the first absolute Windows path of a line ("C:\" or "\\"), when it ends in
// ":" once trailing blanks are gone: the compiler's localised include note.
std::optional<std::string_view> localised_candidate(std::string_view t) {
  if (t.size() < 4) return std::nullopt;
  // Starting at 1 skips a line that begins with its path, as it has no prefix. A path start
  // without a colon before it does not end the search.
  for (std::size_t k = 1; k + 1 < t.size(); ++k) {
    bool drive = is_ascii_alpha(t[k]) && k + 2 < t.size() && t[k + 1] == ':' && t[k + 2] == '\\';
    bool unc = t[k] == '\\' && t[k + 1] == '\\';
    if (!drive && !unc) continue;
    std::string_view before = trim_end(t.substr(0, k));
    if (before.size() > 1 && before.back() == ':') return before;
  }
  return std::nullopt;
}

std::optional<std::string> choose_prefix(const std::vector<Line>& lines) {
  for (const auto& l : lines)
    if (l.text.starts_with(kEnglishPrefix)) return std::string(kEnglishPrefix);
  struct Tally {
    std::size_t count = 0;
    std::size_t first = 0;
  };
  std::map<std::string_view, Tally> tallies;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (auto c = localised_candidate(lines[i].text)) {
      auto [it, fresh] = tallies.try_emplace(*c, Tally{0, i});
      ++it->second.count;
    }
  const std::pair<const std::string_view, Tally>* best = nullptr;
  for (const auto& entry : tallies)
    if (!best || entry.second.count > best->second.count ||
        (entry.second.count == best->second.count && entry.second.first > best->second.first))
      best = &entry;
  if (!best) return std::nullopt;
  return std::string(best->first);
}

} // namespace

std::pair<ScanResult, std::string>
parse_show_includes(std::string_view output, const std::string& source, const std::string& cwd) {
  DepPathResolver resolver(cwd);
  const NormalizedPath resolved_source = resolver.resolve(source);
  auto lines = split_lines(output);
  auto prefix = choose_prefix(lines);
  if (!prefix) return {ScanResult{}, std::string(output)};

  ScanResult result;
  std::string filtered;
  filtered.reserve(output.size());
  std::unordered_set<NormalizedPath> seen;
  for (const auto& line : lines) {
    if (!line.text.starts_with(*prefix)) {
      filtered.append(line.raw);
      continue;
    }
    std::string_view rest = trim(std::string_view(line.text).substr(prefix->size()));
    // A note without a path adds no header, yet its line is still dropped from the output.
    if (rest.empty()) continue;
    NormalizedPath p = resolver.resolve(rest);
    if (p == resolved_source || !seen.insert(p).second) continue;
    result.resolved_includes.push_back(std::move(p));
  }
  result.links = resolver.take_links();
  result.looked_at = resolver.take_stats();
  return {std::move(result), std::move(filtered)};
}

} // namespace kestrum_depgraph::show_includes
