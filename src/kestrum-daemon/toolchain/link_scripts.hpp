// The files a linker script among a link's inputs brings in: `INCLUDE file` anywhere in the
// script, and the file operands of `INPUT(...)`, `GROUP(...)` and `AS_NEEDED(...)`. An edit of
// such a file changes the link as much as an edit of the script does, so they are inputs too.
// Files are searched as GNU ld searches them: a relative name in the working directory, then in
// the "-L" directories in order; an included script is read in turn. "-lNAME" operands are left
// to the library resolution of the analysis, which follows them only for a script standing in
// for a library: a script whose library is not among the files found makes the link uncached.
// Thread-safety: a pure function over the file system; it reads files, so call it from the
// blocking pool.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"

namespace kestrum_daemon::toolchain {

// The names a script text brings in, in order: INCLUDE names and file operands.
std::vector<std::string> script_file_names(std::string_view script);

// Every file the scripts among `inputs` (files that are neither objects nor archives) name,
// followed recursively, as absolute paths in order without repeats and without the inputs
// themselves; an error naming the first file that cannot be found.
std::expected<std::vector<std::string>, std::string>
script_named_files(std::span<const kestrum_core::NormalizedPath> inputs,
                   std::span<const std::string> library_dirs, const std::string& cwd);

} // namespace kestrum_daemon::toolchain
