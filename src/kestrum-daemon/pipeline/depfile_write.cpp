/*
 * Reads dependency names out of a make-syntax depfile and renders such a file again from a list of
 * names. Parsing removes the make escapes and rendering puts them back, so the lists passed
 * between the two hold plain file names, while targets must arrive already escaped. Filtering of
 * system headers works on the plain names too, and relies on the source being the first entry.
 * Finished text reaches its destination through a temporary file and a rename.
 */
#include "kestrum-daemon/pipeline/depfile_write.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrum-depgraph/source_text.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {
namespace {

constexpr std::size_t kWrapColumn = 76;

// Whether `path` lies inside `dir` (by whole components).
bool inside(const std::string& path, const std::string& dir) {
  // The character after the prefix must be a slash, so "/usr/include2/x.h" is not inside
  // "/usr/include". An empty directory contains nothing.
  if (dir.empty() || !path.starts_with(dir)) return false;
  return dir.back() == '/' || path.size() == dir.size() || path[dir.size()] == '/';
}

// Together with the process id this keeps temporary names apart between threads; only uniqueness
// matters, so relaxed increments are enough.
std::atomic<std::uint64_t> temp_counter{0};

} // namespace

std::optional<std::vector<std::string>> depfile_dependencies(std::string_view text) {
  // Join continuation lines of the first rule.
  std::string rule;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    // The carriage return goes first, otherwise a CRLF line would hide its trailing backslash and
    // end the rule early.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (rule.empty() && line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (!line.empty() && line.back() == '\\') {
      rule.append(line.substr(0, line.size() - 1));
      // The blank replaces the backslash, so names on either side of the line break stay separate.
      rule += ' ';
      continue;
    }
    rule.append(line);
    break;
  }
  // The targets end at the first colon followed by a blank or the end.
  std::size_t colon = 0;
  for (;; ++colon) {
    colon = rule.find(':', colon);
    if (colon == std::string::npos) return std::nullopt;
    // In "C:/o.o: a.c" the colon at 1 is followed by a slash and skipped; the one at 6 ends the
    // targets.
    if (colon + 1 == rule.size() || rule[colon + 1] == ' ' || rule[colon + 1] == '\t') break;
  }
  std::vector<std::string> deps;
  std::string token;
  auto flush = [&] {
    // Empty tokens are dropped, so runs of blanks add no dependency. The clear after the move is
    // needed because a moved-from string has no specified content.
    if (!token.empty()) deps.push_back(std::move(token));
    token.clear();
  };
  for (std::size_t i = colon + 1; i < rule.size(); ++i) {
    const char c = rule[i];
    const char next = i + 1 < rule.size() ? rule[i + 1] : '\0';
    // A backslash before any other character is kept as part of the name.
    if (c == '\\' && (next == ' ' || next == '\t' || next == '#')) {
      token += next;
      ++i;
    } else if (c == '$' && next == '$') {
      token += '$';
      ++i;
    } else if (c == ' ' || c == '\t') {
      flush();
    } else {
      token += c;
    }
  }
  flush();
  return deps;
}

CompilerDepfile read_compiler_depfile(const NormalizedPath& path, const std::string& source,
                                      const std::string& cwd) {
  namespace depfile = kestrum_depgraph::depfile;
  CompilerDepfile d;
  auto bytes = kestrum_depgraph::source_text::read_whole_file(path.path());
  if (!bytes) {
    d.scan = std::unexpected(depfile::DepfileError::from_io(bytes.error()));
    return d;
  }
  // Taken before the UTF-8 check, so the names remain available to the caller even when the scan
  // below is refused.
  d.dependency_texts = depfile_dependencies(*bytes);
  if (auto valid = platform::validate_utf8(*bytes); !valid) {
    d.unrecordable_path = true;
    d.scan = std::unexpected(
        depfile::DepfileError::from_io(platform::IoError::other(valid.error().message())));
    return d;
  }
  d.scan = depfile::parse_depfile(*bytes, source, cwd);
  return d;
}

std::string escape_dependency(std::string_view dep) {
  std::string out;
  for (char c : dep) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string render_depfile(std::span<const std::string> targets, std::span<const std::string> deps,
                           PhonyTargets phony) {
  std::string out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ' ';
    out += targets[i];
  }
  out += ':';
  std::size_t column = out.size();
  for (const std::string& dep : deps) {
    const std::string escaped = escape_dependency(dep);
    // The limit covers the name and its leading blank, not the closing " \": at column 70 a name
    // of 5 characters reaches 76 and stays, one of 6 would reach 77 and moves to a new line. The
    // first test avoids a break when nothing but the colon precedes the name.
    if (column > 1 && column + 1 + escaped.size() > kWrapColumn) {
      out += " \\\n";
      column = 0;
    }
    out += ' ';
    out += escaped;
    column += 1 + escaped.size();
  }
  out += '\n';
  if (phony == PhonyTargets::Yes)
    for (std::size_t i = 1; i < deps.size(); ++i) out += escape_dependency(deps[i]) + ":\n";
  return out;
}

std::vector<std::string> without_system_headers(std::span<const std::string> deps,
                                                std::span<const NormalizedPath> system_dirs,
                                                const NormalizedPath& cwd) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < deps.size(); ++i) {
    // The joined path serves only the comparison; the list keeps the text as the compiler wrote
    // it.
    const std::string path = cwd.join(deps[i]).path();
    bool system = false;
    for (const NormalizedPath& dir : system_dirs) system = system || inside(path, dir.path());
    if (i == 0 || !system) kept.push_back(deps[i]);
  }
  return kept;
}

std::expected<void, platform::IoError> replace_file(const NormalizedPath& path,
                                                    std::string_view text, unsigned mode) {
  // The temporary file sits in the target's own directory, since rename cannot cross file systems.
  const std::string temp = fmt::format("{}.tmp.{}.{}", path.path(), ::getpid(),
                                       temp_counter.fetch_add(1, std::memory_order_relaxed));
  // O_EXCL makes the open fail if the name is already taken, rather than write into another file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved first because close and unlink may overwrite errno.
      auto e = platform::IoError::last();
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(e);
    }
    // A write may accept only part of the text; the loop continues from there.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.path().c_str()) != 0) {
    auto e = platform::IoError::last();
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  return {};
}

} // namespace kestrum_daemon::pipeline
