/*
 * Reads Make-syntax dependency rules into lists of paths, and settles before a compile where its
 * dependency information will be found. For reading, `read_dependencies` cuts the text into rules
 * as a `MakeSyntax` says and passes them to `read_rule`, which finds the separator and unescapes
 * what follows it. `parse_depfile` resolves the resulting texts through one `DepPathResolver`,
 * drops the source and repeats, and collects the links and stats after the last path.
 * `prepare_depfile` stands apart from that path and shares only an atomic counter between calls.
 */
#include "kestrum-depgraph/depfile.hpp"

#include <atomic>
#include <filesystem>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/source_text.hpp"
#include "kestrum-depgraph/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::depfile {

using namespace source_text;
using namespace unicode_text;

namespace {

// Each `fetch_add` yields another number, whichever thread calls; together with the process id it
// keeps generated names apart.
std::atomic<std::uint64_t> generated_depfiles{0};

// A compiler's depfile as the dependency graph records it: every dependency of every rule,
// "\ ", "\#" and "$$" unescaped, the targets of further rules (-MP's phony ones) left out.
constexpr MakeSyntax kCompilerDepfile{.rules = MakeSyntax::Rules::AfterFirstSeparator,
                                      .separator = MakeSyntax::Separator::AnyColonButDrive,
                                      .blanks = " \t\n\r",
                                      .escaped = " #",
                                      .dollars = MakeSyntax::Dollars::Doubled};

// True for the colon of a path such as "C:/x": a letter stands before it, no letter or digit
// before that letter, and a slash or backslash follows. In "ab:/x" the "a" before the "b" makes it
// an ordinary colon.
bool is_drive_colon(std::string_view t, std::size_t p) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p < 1 || !alpha(t[p - 1])) return false;
  if (p >= 2 && (alpha(t[p - 2]) || digit(t[p - 2]))) return false;
  return p + 1 < t.size() && (t[p + 1] == '\\' || t[p + 1] == '/');
}

// The position of `syntax`'s separator in `rule`, if it holds one.
std::optional<std::size_t> separator_in(std::string_view rule, const MakeSyntax& syntax) {
  for (std::size_t p = rule.find(':'); p != std::string_view::npos; p = rule.find(':', p + 1)) {
    if (syntax.separator == MakeSyntax::Separator::AnyColonButDrive) {
      // In "C:/out/a.o: x" the colon at 1 is passed over and the one at 10 returned.
      if (!is_drive_colon(rule, p)) return p;
    } else if (p + 1 == rule.size() || rule[p + 1] == ' ' || rule[p + 1] == '\t') {
      return p;
    }
  }
  return std::nullopt;
}

// The texts of one rule's dependency part, appended to `out`.
void read_texts(std::string_view t, const MakeSyntax& syntax, std::vector<std::string>& out) {
  std::string text;
  // True while the last character taken is a colon without a backslash before it, so that `finish`
  // can tell a further rule's target from a dependency.
  bool rule_target = false;
  auto finish = [&] {
    if (!text.empty() && !(rule_target && syntax.rules == MakeSyntax::Rules::AfterFirstSeparator))
      out.push_back(std::move(text));
    // A moved-from string holds an unspecified value and a dropped target still holds its text, so
    // both need clearing before the next text starts.
    text.clear();
    rule_target = false;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (syntax.blanks.find(c) != std::string_view::npos) {
      finish();
    } else if (c == '\\' && i + 1 < t.size() &&
               syntax.escaped.find(t[i + 1]) != std::string_view::npos) {
      text.push_back(t[++i]);
      rule_target = false;
    } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '$' &&
               syntax.dollars == MakeSyntax::Dollars::Doubled) {
      // Both dollars are consumed at once, so "$$$$" gives two; a single "$" falls to the last
      // branch and is kept.
      text.push_back(t[++i]);
      rule_target = false;
    } else {
      rule_target = c == ':' && !(i > 0 && t[i - 1] == '\\');
      text.push_back(c);
    }
  }
  // The last text may end with the input instead of a blank.
  finish();
}

// The line at `pos` without its LF; `pos` moves past it.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t lf = text.find('\n', pos);
  std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
  pos = lf == std::string_view::npos ? text.size() : lf + 1;
  return line;
}

// The first rule with its continuation lines joined.
std::string first_rule(std::string_view text) {
  std::string rule;
  for (std::size_t pos = 0; pos < text.size();) {
    std::string_view line = next_line(text, pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped only until the rule has begun; after a continuation a blank line
    // ends it.
    if (rule.empty() && line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (!line.empty() && line.back() == '\\') {
      rule.append(line.substr(0, line.size() - 1));
      // Keeps the texts on both sides of the break apart: "a: b\" followed by "c" gives "a: b c",
      // not "a: bc".
      rule += ' ';
      continue;
    }
    rule.append(line);
    break;
  }
  return rule;
}

// Appends the texts of `rule` to `out`; false when it holds no separator.
bool read_rule(std::string_view rule, const MakeSyntax& syntax, std::vector<std::string>& out) {
  const auto sep = separator_in(rule, syntax);
  // The texts are copied into strings of their own, so `rule` may view a temporary, as it does for
  // the spliced text and the joined first rule.
  if (sep) read_texts(rule.substr(*sep + 1), syntax, out);
  return sep.has_value();
}

std::string join_to(std::string_view cwd, std::string_view path) {
  if (cwd.empty()) return std::string(path);
  std::string joined(cwd);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return joined;
}

} // namespace

std::string DepfileError::message() const {
  if (kind == Kind::Io) return "depfile I/O error: " + io.message();
  return "malformed depfile: " + text;
}

NormalizedPath resolve_dep_path(std::string_view path, std::string_view cwd) {
  DepPathResolver resolver(cwd);
  return resolver.resolve(path);
}

NormalizedPath DepPathResolver::resolve(std::string_view path) {
  // A path still relative (no working directory given) would resolve against the daemon's own
  // directory, which says nothing about the request: the walker leaves it lexical.
  if (!path.empty() && path.front() == '/') return walker_.record(path);
  return walker_.record(join_to(cwd_, path));
}

DepfilePlan prepare_depfile(DepfileSupport support,
                            const std::optional<NormalizedPath>& user_depfile,
                            DepsRequested requested, const NormalizedPath& output,
                            const NormalizedPath& depfile_dir) {
  using Kind = DepfileTarget::Kind;
  // The order of these tests is the precedence: an unsupported family gives Off even when a user
  // depfile is named, and a user depfile wins over one beside the output. These plans add no
  // arguments and create no directory.
  if (support == DepfileSupport::Unsupported) return {{}, {Kind::Off, {}}};
  if (user_depfile) return {{}, {Kind::User, *user_depfile}};
  if (requested == DepsRequested::Yes)
    return {{},
            {Kind::BesideOutput, NormalizedPath::from_string(
                                     kestrum_core::path_util::with_extension(output.path(), "d"))}};

  struct stat st {};
  if (::stat(depfile_dir.path().c_str(), &st) != 0) {
    // A failure to create the directory is not reported from here; the plan is returned all the
    // same.
    std::error_code ignored;
    std::filesystem::create_directories(depfile_dir.fs_path(), ignored);
  }
  std::uint64_t n = generated_depfiles.fetch_add(1);
  auto file_stem = kestrum_core::path_util::file_stem(output.path());
  // An output without a stem, or with one that is not valid UTF-8, gets a fixed stem; the process
  // id and number still tell the files apart.
  std::string_view stem =
      file_stem && platform::is_valid_utf8(*file_stem) ? *file_stem : std::string_view("depfile");
  std::string file = fmt::format("{}_{}_{}.d", stem, ::getpid(), n);
  NormalizedPath path = depfile_dir.join(file);
  return {{"-MD", "-MF", platform::utf8_lossy(path.path())}, {Kind::Generated, path}};
}

std::optional<std::vector<std::string>> read_dependencies(std::string_view text,
                                                          const MakeSyntax& syntax) {
  std::vector<std::string> texts;
  bool read = false;
  switch (syntax.rules) {
  case MakeSyntax::Rules::AfterFirstSeparator:
    read = read_rule(splice_lines(text, " "), syntax, texts);
    break;
  case MakeSyntax::Rules::First:
    read = read_rule(first_rule(text), syntax, texts);
    break;
  case MakeSyntax::Rules::EachLine:
    for (std::size_t pos = 0; pos < text.size();) {
      const std::string_view line = next_line(text, pos);
      // `read_rule` stands before the "||" so that it runs for every such line; the other way
      // round, the first rule found would keep later ones from being read.
      if (!line.empty() && line.front() != '#') read = read_rule(line, syntax, texts) || read;
    }
    break;
  }
  // A rule without dependencies, such as "a.o:", gives an empty list; nullopt means that no
  // separator was found.
  if (!read) return std::nullopt;
  return texts;
}

std::expected<ScanResult, DepfileError>
parse_depfile_path(const std::string& depfile, const std::string& source, const std::string& cwd) {
  auto bytes = read_whole_file(depfile);
  if (!bytes) return std::unexpected(DepfileError::from_io(bytes.error()));
  // Bytes that are not UTF-8 are reported with kind Io, not Malformed, although the file itself
  // could be read.
  if (auto valid = platform::validate_utf8(*bytes); !valid)
    return std::unexpected(
        DepfileError::from_io(platform::IoError::other(valid.error().message())));
  return parse_depfile(*bytes, source, cwd);
}

std::expected<ScanResult, DepfileError>
parse_depfile(std::string_view text, const std::string& source, const std::string& cwd) {
  if (trim(text).empty()) return std::unexpected(DepfileError::malformed("empty depfile content"));
  const auto texts = read_dependencies(text, kCompilerDepfile);
  if (!texts) return std::unexpected(DepfileError::malformed("no colon separator found"));

  DepPathResolver resolver(cwd);
  // Resolved like the dependencies, so that a source given as an absolute path still matches its
  // relative spelling in the depfile.
  const NormalizedPath resolved_source = resolver.resolve(source);
  ScanResult result;
  std::unordered_set<NormalizedPath> seen;
  for (const std::string& t : *texts) {
    NormalizedPath p = resolver.resolve(t);
    // The first mention of a path fixes its place in the result; later spellings that resolve to
    // the same path are dropped.
    if (p == resolved_source || !seen.insert(p).second) continue;
    result.resolved_includes.push_back(std::move(p));
  }
  // Taken after the loop, because resolving the paths is what gathers them.
  result.links = resolver.take_links();
  result.looked_at = resolver.take_stats();
  return result;
}

} // namespace kestrum_depgraph::depfile
