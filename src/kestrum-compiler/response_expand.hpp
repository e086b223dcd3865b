// Expanding one "@file" argument into the arguments the file holds, following the "@file"
// arguments inside it as the compilers do: a nested name is resolved against the working
// directory (gcc and clang both open it as given), not against the including file's directory.
// Reading goes through a seam, so that the compile path can hash what is read and keep the
// expansion; `read_response_file` is the plain file-system reader. Callable from any thread; the
// reader is called on the calling thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/response_file.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler::response_file {

struct ResponseFileText {
  kestrum_core::NormalizedPath canonical; // the file's path with links and ".." resolved
  std::string text;
};

// Reads the response file `path` names (as the tool would open it). A failure is the expansion's
// error as it is.
using ResponseFileReader =
    std::function<std::expected<ResponseFileText, ResponseFileError>(const std::string& path)>;

// The file's canonical path and whole text. `ReadFailed` when it cannot be resolved or read, is
// not a regular file (a FIFO is refused without waiting for a writer) or is not valid UTF-8.
std::expected<ResponseFileText, ResponseFileError> read_response_file(const std::string& path);

// The arguments of the response file `path` (joined to `working_dir` when relative) with every
// nested "@file" replaced by its own, in order. Only the quoted syntax nests; a line-per-argument
// file is taken as it stands. `TooDeep` when a file would be read at depth 10 (the top-level
// file is depth 0), `Circular` when a file is reached again inside its own chain (the same file
// twice side by side is expanded twice), and the reader's error for a file it cannot read; the
// expansion stops at the first error.
std::expected<std::vector<std::string>, ResponseFileError>
expand_response_file(std::string_view path, std::string_view working_dir, Syntax syntax,
                     const ResponseFileReader& read);

} // namespace kestrum_compiler::response_file
