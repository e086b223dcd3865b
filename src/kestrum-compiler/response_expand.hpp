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

// No response file is read past this size: its text alone could hold no more arguments than the
// expansion's default byte limit (`ExpansionLimits`), and reading it whole would hold it all in
// memory.
inline constexpr std::size_t kMaxResponseFileBytes = std::size_t{64} << 20;

// The file's canonical path and whole text. `ReadFailed` when it cannot be resolved or read, is
// not a regular file, is larger than `kMaxResponseFileBytes` (both refused without being opened: a
// FIFO's writer is not released, a device not touched), is not valid UTF-8, or names a descriptor
// of the reading process ("/dev/fd/N",
// "/dev/stdin", "/proc/self/..."), which here would be the daemon's and not the client's.
std::expected<ResponseFileText, ResponseFileError> read_response_file(const std::string& path);

// What one top-level expansion may produce: a file naming the next level k times side by side
// expands to k^10 arguments within the nesting limit. Every token taken from a file counts
// against `max_args`, a nested "@file" too (so that files of nothing but "@file" stop as well);
// `max_bytes` bounds the text of the arguments produced.
struct ExpansionLimits {
  std::size_t max_args = 1'000'000;
  std::size_t max_bytes = kMaxResponseFileBytes;
};

// The arguments of the response file `path` (joined to `working_dir` when relative) with every
// nested "@file" replaced by its own, in order. Only the quoted syntax nests; a line-per-argument
// file is taken as it stands. `TooDeep` when a file would be read at depth 10 (the top-level
// file is depth 0), `Circular` when a file is reached again inside its own chain (the same file
// twice side by side is expanded twice), and the reader's error for a file it cannot read; the
// expansion stops at the first error. `TooLarge` (with the top-level path as opened) once the
// expansion goes past `limits`.
std::expected<std::vector<std::string>, ResponseFileError>
expand_response_file(std::string_view path, std::string_view working_dir, Syntax syntax,
                     const ResponseFileReader& read, ExpansionLimits limits = {});

} // namespace kestrum_compiler::response_file
