/*
 * Turns a response file into the flat list of arguments it stands for, following the files it
 * names in turn, and reads such files from disk. `expand_response_file` sets up one `Expansion`,
 * whose `expand` calls the supplied reader, splits the text and recurses, appending to a single
 * output vector. `read_response_file` returns text together with its canonical path, the form on
 * which the cycle check depends. Failures travel back as values, and arguments gathered before one
 * are dropped.
 */
#include "kestrum-compiler/response_expand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "kestrum-compiler/link_common.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-core/path_util.hpp"
#include "platform/utf8.hpp"

namespace kestrum_compiler::response_file {
namespace {

std::unexpected<ResponseFileError> read_failed(std::string_view path, platform::IoError error) {
  return std::unexpected(
      ResponseFileError{ReadFailed{kestrum_core::NormalizedPath(path), std::move(error)}});
}

// State shared by all levels of one expansion. The counters run across nested files, so the limits
// bound the whole result, not each file. `working_dir` and `read` refer to the caller's objects,
// which must outlive this one.
struct Expansion {
  std::string_view working_dir;
  Syntax syntax;
  const ResponseFileReader& read;
  ExpansionLimits limits;
  std::string top;                                 // the top-level file as opened
  std::vector<kestrum_core::NormalizedPath> chain; // the files being expanded, outermost first
  std::size_t tokens = 0;
  std::size_t bytes = 0;

  // Counts one token (and the bytes of an argument produced); false past the limits.
  bool take(std::size_t arg_bytes) {
    bytes += arg_bytes;
    // Both limits are inclusive: with `max_args` 2, the second token passes and the third fails.
    return ++tokens <= limits.max_args && bytes <= limits.max_bytes;
  }
  std::unexpected<ResponseFileError> too_large() const {
    return std::unexpected(ResponseFileError{
        TooLarge{kestrum_core::NormalizedPath(top), limits.max_args, limits.max_bytes}});
  }

  // Depth-first, so a nested file's arguments land where its reference stood. An error leaves
  // `chain` and `out` partly filled, so the object can't be used again after one.
  std::expected<void, ResponseFileError> expand(const std::string& path, std::size_t depth,
                                                std::vector<std::string>& out) {
    // Tested before the read, so a file nested too deep is never opened.
    if (depth >= kMaxNestingDepth)
      return std::unexpected(ResponseFileError{TooDeep{kestrum_core::NormalizedPath(path)}});
    if (syntax == Syntax::Windows)
      return read_failed(path, platform::IoError::other("Windows quoting is not read here"));
    auto file = read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // Only files still being expanded count: naming one file twice in a row expands it twice,
    // while a file reaching itself is an error.
    for (const auto& open : chain)
      if (open == file->canonical)
        return std::unexpected(ResponseFileError{Circular{file->canonical}});
    chain.push_back(file->canonical);
    for (std::string& arg : parse_content(syntax, file->text)) {
      // Outside `Quoted` syntax nothing nests, and an argument that looks like a reference is kept
      // as text.
      if (syntax != Syntax::Quoted || !is_response_file_arg(arg)) {
        if (!take(arg.size())) return too_large();
        out.push_back(std::move(arg));
        continue;
      }
      // The reference itself uses up a token, so a long run of references to empty files still
      // meets the limit.
      if (!take(0)) return too_large();
      // Relative names are taken against `working_dir`, not the directory of the file holding
      // them: "@b.rsp" inside "sub/a.rsp" opens "b.rsp" in `working_dir`.
      const auto nested =
          expand(kestrum_core::path_util::join(working_dir, arg.substr(1)), depth + 1, out);
      if (!nested) return nested;
    }
    chain.pop_back();
    return {};
  }
};

std::unexpected<ResponseFileError> too_big(std::string_view path) {
  return read_failed(
      path, platform::IoError::other(fmt::format("larger than {} bytes", kMaxResponseFileBytes)));
}

// Whether `path` names a descriptor of the process that opens it ("/dev/fd/3", "/dev/stdin",
// "/proc/self/..."): read here it would be one of this process's, not the client's.
bool names_own_descriptor(std::string_view path) {
  const std::string normal = kestrum_core::normalize(path);
  const std::string_view p = normal;
  // The slash test keeps "/dev/fdx" from matching "/dev/fd". The index is in range because
  // equality was ruled out first.
  for (const std::string_view dir : {"/dev/fd", "/proc/self", "/proc/thread-self"})
    if (p == dir || (p.starts_with(dir) && p[dir.size()] == '/')) return true;
  return p == "/dev/stdin" || p == "/dev/stdout" || p == "/dev/stderr";
}

} // namespace

std::expected<ResponseFileText, ResponseFileError> read_response_file(const std::string& path) {
  // Checked before `realpath`, which would follow "/dev/stdin" to whatever is behind it and lose
  // the name.
  if (names_own_descriptor(path))
    return read_failed(
        path, platform::IoError::other("names a file descriptor of the process that opens it"));
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return read_failed(path, platform::IoError::last());
  const std::string canonical(resolved.get());
  // Only a regular file is opened: opening a named pipe would release a writer waiting for its
  // reader, and opening a device can act on it.
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return read_failed(canonical, platform::IoError::last());
  if (!S_ISREG(st.st_mode))
    return read_failed(canonical, platform::IoError::other("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResponseFileBytes) return too_big(canonical);
  // `O_NONBLOCK` keeps the open from hanging if a named pipe took the file's place after `stat`.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return read_failed(canonical, platform::IoError::last());
  // Closes the descriptor on every return below; an error's `errno` is read before this runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Replaced between the two calls: the same check on what was opened.
  if (::fstat(fd, &st) != 0) return read_failed(canonical, platform::IoError::last());
  if (!S_ISREG(st.st_mode))
    return read_failed(canonical, platform::IoError::other("not a regular file"));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return read_failed(canonical, platform::IoError::last());
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxResponseFileBytes) return too_big(canonical); // grown meanwhile
  }
  if (!platform::is_valid_utf8(text))
    return read_failed(canonical, platform::IoError::other("stream did not contain valid UTF-8"));
  return ResponseFileText{kestrum_core::NormalizedPath(canonical), std::move(text)};
}

std::expected<std::vector<std::string>, ResponseFileError>
expand_response_file(std::string_view path, std::string_view working_dir, Syntax syntax,
                     const ResponseFileReader& read, ExpansionLimits limits) {
  Expansion expansion{
      working_dir, syntax, read, limits, kestrum_core::path_util::join(working_dir, path), {}};
  std::vector<std::string> out;
  const auto done = expansion.expand(expansion.top, 0, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

} // namespace kestrum_compiler::response_file
