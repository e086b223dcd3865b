/*
 * Walks the include graph of one source file by reading text and testing candidate paths.
 * scan_recursive seeds the visited set and the link walker, then scan_file keeps a stack of open
 * files. Each file's text is spliced, stripped of comments and parsed into directives by
 * scan_includes_str, and find_include tries the search lists for each name. The walker turns a hit
 * into the path that is recorded, compared against the visited set and opened next. The visited
 * set and the walker must be shared across the whole walk, since they end cycles and gather the
 * links.
 */
#include "kestrum-depgraph/scanner.hpp"

#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "kestrum-depgraph/source_text.hpp"
#include "kestrum-depgraph/unicode_text.hpp"

namespace kestrum_depgraph::scanner {

using namespace source_text;
using namespace unicode_text;

namespace {

// stat follows symbolic links, so a link to a regular file passes, while a directory bearing the
// header's name is passed over and the search goes on.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An absolute name ignores the directory, and an empty directory leaves the name relative to the
// process's working directory. Nothing is folded: "a" and "../x.h" give "a/../x.h".
std::string join_raw(std::string_view dir, std::string_view name) {
  if (dir.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The root keeps its slash: "/x.h" gives "/", "src/x.h" gives "src", and a bare "x.h" gives an
// empty view, which join_raw accepts.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// One file of the walk: its directives and how far the walk has got through them.
struct Frame {
  std::string dir;
  std::vector<IncludeDirective> directives;
  std::size_t next = 0;
};

// Returns null when the text cannot be read, and the walk then goes on without that file. The
// directives own their names, so the text can be dropped here.
std::unique_ptr<Frame> open_frame(const std::string& path) {
  auto text = read_source_text(path);
  if (!text) return nullptr;
  auto frame = std::make_unique<Frame>();
  frame->dir = std::string(parent_of(path));
  frame->directives = scan_includes_str(*text);
  return frame;
}

// Numbers of the lines (split at LF, before splicing) that begin logical lines.
std::vector<std::uint32_t> logical_line_starts(std::string_view text) {
  std::vector<std::uint32_t> starts;
  std::uint32_t number = 0;
  bool continued = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
    ++number;
    if (!continued) starts.push_back(number);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Carriage returns are dropped first so that a backslash before CR LF still counts as a
    // continuation.
    continued = !line.empty() && line.back() == '\\';
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return starts;
}

// Removes comments from a line outside a block comment; `in_comment` carries across lines.
std::string strip_comments(std::string_view line, bool& in_comment) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (in_comment) {
      auto end = line.find("*/", i);
      if (end == std::string_view::npos) break;
      in_comment = false;
      i = end + 2;
    } else if (line.substr(i, 2) == "/*") {
      in_comment = true;
      i += 2;
    } else if (line.substr(i, 2) == "//") {
      break;
    } else {
      out.push_back(line[i++]);
    }
  }
  return out;
}

} // namespace

std::vector<IncludeDirective> scan_includes_str(std::string_view text) {
  // Splicing comes before any other step, so a directive broken over several lines is seen whole.
  // The starts are taken from the unspliced text, where the original numbering still exists.
  const std::string spliced = splice_lines(text, "");
  const auto starts = logical_line_starts(text);
  std::vector<IncludeDirective> out;
  bool in_comment = false;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < spliced.size(); ++k) {
    auto lf = spliced.find('\n', pos);
    std::string_view line(spliced.data() + pos,
                          (lf == std::string::npos ? spliced.size() : lf) - pos);
    pos = lf == std::string::npos ? spliced.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Declared outside the branches because examined may point into it until the directive is
    // parsed.
    std::string stripped;
    std::string_view examined;
    if (in_comment) {
      auto end = line.find("*/");
      if (end == std::string_view::npos) continue;
      // The rest of the closing line is examined as it is.
      examined = line.substr(end + 2);
      auto open = examined.find("/*");
      in_comment = open != std::string_view::npos &&
                   examined.substr(0, open).find("*/") == std::string_view::npos;
    } else {
      stripped = strip_comments(line, in_comment);
      examined = stripped;
    }
    if (auto d = parse_include_directive(examined)) {
      // The parser leaves the line at 0, as it sees a single line and cannot know its number.
      d->line = k < starts.size() ? starts[k] : static_cast<std::uint32_t>(k + 1);
      out.push_back(std::move(*d));
    }
  }
  return out;
}

std::optional<IncludeDirective> parse_include_directive(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() != '#') return std::nullopt;
  t = trim(t.substr(1));
  if (!t.starts_with("include")) return std::nullopt;
  std::string_view rest = t.substr(7);
  if (!rest.empty()) {
    // #include_next, #includes and the like are other directives.
    char32_t c = decode_at(rest, 0).value;
    if (c == '_' || is_unicode_alnum(c)) return std::nullopt;
  }
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  // Searching from index 1 skips the opening delimiter. For "<a.h> trailing" the closing one is at
  // 4, so the name is the 3 characters from 1. A missing delimiter or an empty name gives no
  // directive, and text after the closing one is ignored.
  auto delimited = [&](char close, IncludeKind kind) -> std::optional<IncludeDirective> {
    auto end = rest.find(close, 1);
    if (end == std::string_view::npos || end == 1) return std::nullopt;
    return IncludeDirective{std::string(rest.substr(1, end - 1)), kind, 0};
  };
  if (rest.front() == '<') return delimited('>', IncludeKind::Angled);
  if (rest.front() == '"') return delimited('"', IncludeKind::Quoted);
  // Takes the leading identifier by code point, so "FOO(bar)" gives "FOO". Anything that starts
  // with another character, such as a parenthesis, is no directive.
  std::size_t i = 0;
  while (i < rest.size()) {
    auto cp = decode_at(rest, i);
    if (cp.value != '_' && !is_unicode_alnum(cp.value)) break;
    i += cp.length;
  }
  if (i == 0) return std::nullopt;
  return IncludeDirective{std::string(rest.substr(0, i)), IncludeKind::Computed, 0};
}

std::optional<NormalizedPath> canonical_normalized_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return NormalizedPath::from_string(std::string(resolved.get()));
}

std::optional<std::string> find_include(const IncludeDirective& directive, const IncludeDirs& dirs,
                                        std::string_view includer_dir) {
  if (directive.kind == IncludeKind::Computed) return std::nullopt;
  auto try_dir = [&](std::string_view dir) -> std::optional<std::string> {
    // The candidate is tested as written: "sub/../x.h" must go through the file system, which
    // may resolve "sub" through a link, not be folded lexically first.
    std::string candidate = join_raw(dir, directive.name);
    if (!is_regular_file(candidate)) return std::nullopt;
    return candidate;
  };
  // Quoted includes try the includer's directory and then iquote before falling through to the
  // lists shared with angled ones. The first hit wins, so the order of these loops decides which
  // of two equally named headers is found.
  if (directive.kind == IncludeKind::Quoted) {
    if (auto found = try_dir(includer_dir)) return found;
    for (const auto& d : dirs.iquote)
      if (auto found = try_dir(d.path())) return found;
  }
  for (auto list : {dirs.user, dirs.system, dirs.after})
    for (const auto& d : list)
      if (auto found = try_dir(d.path())) return found;
  return std::nullopt;
}

std::optional<NormalizedPath> resolve_include(const IncludeDirective& directive,
                                              const IncludeDirs& dirs,
                                              std::string_view includer_dir) {
  auto found = find_include(directive, dirs, includer_dir);
  if (!found) return std::nullopt;
  // This walker lives for one call, so the links it notes are dropped. scan_file takes a shared
  // one to keep them.
  path_links::LinkWalker walker;
  return walker.record(*found);
}

void scan_file(const std::string& path, const IncludeDirs& dirs, ScanResult& result,
               std::unordered_set<NormalizedPath>& visited, path_links::LinkWalker& walker) {
  std::vector<std::unique_ptr<Frame>> stack;
  if (auto root = open_frame(path)) stack.push_back(std::move(root));
  while (!stack.empty()) {
    // The stack holds pointers, so growing it does not move the frames themselves.
    Frame& top = *stack.back();
    if (top.next == top.directives.size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before a child is pushed, so the walk resumes at the following
    // directive once the child is popped.
    const IncludeDirective& d = top.directives[top.next++];
    if (d.kind == IncludeKind::Computed) {
      result.has_computed_includes = true;
      continue;
    }
    auto candidate = find_include(d, dirs, top.dir);
    if (!candidate) {
      result.unresolved_includes.push_back(d.name);
      continue;
    }
    // The compiler looks for the header's own quoted includes beside the path it opened, so
    // the recorded path is also where they are searched.
    NormalizedPath found = walker.record(*candidate);
    // Marking a header before it is opened is what ends include cycles and keeps each path listed
    // once.
    if (!visited.insert(found).second) continue;
    // Recorded before the attempt to open it, so a header that exists but cannot be read is still
    // listed.
    result.resolved_includes.push_back(found);
    // The header's own includes come next, before the rest of this file's (pre-order).
    if (auto child = open_frame(found.path())) stack.push_back(std::move(child));
  }
}

ScanResult scan_recursive(const std::string& source, const IncludeDirs& dirs) {
  ScanResult result;
  std::unordered_set<NormalizedPath> visited;
  path_links::LinkWalker walker;
  // The source is marked up front, so a header that includes it back neither lists nor rescans it.
  // Recording it also collects the links on its own path.
  visited.insert(walker.record(source));
  scan_file(source, dirs, result, visited, walker);
  // Taken after the walk, when the walker has seen the source and every header found.
  result.links = walker.take();
  return result;
}

} // namespace kestrum_depgraph::scanner
