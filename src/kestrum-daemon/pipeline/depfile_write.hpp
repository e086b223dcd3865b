// Depfiles as the client's build tool reads them: the dependency list read back from the
// compiler's own depfile exactly as it named the files (in its order, unescaped), and a depfile
// written from a stored list after a hit, with this request's targets, the make escapes the
// compilers use and the phony targets of -MP. Line wrapping differs from the compilers'; the
// targets, dependencies and their order do not.
// Thread-safety: pure functions and file writes of the caller's own paths; any thread (the
// writes belong on the blocking pool).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "platform/io_error.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;

// The dependencies of the first rule of a make-syntax depfile (continuations joined; "\ ",
// "\#" and "$$" unescaped), in order; none when the text holds no rule.
std::optional<std::vector<std::string>> depfile_dependencies(std::string_view text);

// A make-syntax depfile the compiler wrote, read once: the dependencies as it named them (none
// when the file cannot be read or holds no rule), the headers recorded for the compile, and
// whether it names a file by bytes that are not UTF-8. No record can hold such a name and the
// scanner finds no such header either, so what the compile read is then not known.
struct CompilerDepfile {
  std::optional<std::vector<std::string>> dependency_texts;
  std::expected<kestrum_depgraph::scanner::ScanResult, kestrum_depgraph::depfile::DepfileError>
      scan;
  bool unrecordable_path = false;
};
CompilerDepfile read_compiler_depfile(const NormalizedPath& path, const std::string& source,
                                      const std::string& cwd);

// "$" doubled, spaces and "#" behind a backslash.
std::string escape_dependency(std::string_view dep);

// "targets: deps" wrapped with backslash-newline; with `phony`, a "dep:" line for every
// dependency after the first.
enum class PhonyTargets { No, Yes };
std::string render_depfile(std::span<const std::string> targets, std::span<const std::string> deps,
                           PhonyTargets phony);

// The dependencies that lie outside every directory of `system_dirs` (relative texts taken from
// `cwd`); the first (the source) always stays.
std::vector<std::string> without_system_headers(std::span<const std::string> deps,
                                                std::span<const NormalizedPath> system_dirs,
                                                const NormalizedPath& cwd);

// Writes `bytes` to `path` through a temporary file beside it (created with `mode` less the
// umask), so a reader sees the old file or the whole new one.
std::expected<void, platform::IoError> replace_file(const NormalizedPath& path,
                                                    std::string_view bytes, unsigned mode = 0666);

inline std::expected<void, platform::IoError> write_depfile(const NormalizedPath& path,
                                                            std::string_view text) {
  return replace_file(path, text);
}

} // namespace kestrum_daemon::pipeline
