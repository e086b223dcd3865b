// Resolution of the libraries a link names with "-lNAME" to the files the linker will read, so
// that they enter the link key by content. The file system and the tool's own search directories
// sit behind `LibraryEnvironment`, so tables of link lines can run against fixture directories.
// The functions are pure apart from the environment they are given; thread safety is the
// environment's (SystemLibraryEnvironment may be shared by all threads).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler::library_search {

class LibraryEnvironment {
public:
  virtual ~LibraryEnvironment() = default;
  // Whether `path` names an existing regular file (after following symbolic links).
  virtual bool is_file(const std::string& path) const = 0;
  // The directories `linker` searches after the line's own "-L" directories, in order, for the
  // scanned invocation `inv` (its family, `search_options` and `builtin_dirs` matter).
  virtual std::vector<std::string>
  default_library_dirs(std::string_view linker,
                       const parse_linker::LinkerInvocation& inv) const = 0;
};

// The file names a request may match in one directory, in the order the linker tries them:
// "libNAME.so" then "libNAME.a" (only the latter when linking statically); ":FILE" names FILE.
std::vector<std::string> candidate_names(const parse_linker::LibraryRequest& request);

// Resolves every library request of `inv` into `inputs`, at the request's place among them.
// Directories are searched in order: every "-L" (relative ones against `cwd`), then the
// environment's defaults; in each directory the candidates in order. An MSVC link has no
// requests. Fails with "unresolved library: {}" (the request as written after "-l").
std::expected<void, std::string> resolve_libraries(parse_linker::LinkerInvocation& inv,
                                                   std::string_view linker,
                                                   const kestrum_core::NormalizedPath& cwd,
                                                   const LibraryEnvironment& env);

} // namespace kestrum_compiler::library_search

namespace kestrum_compiler::parse_linker {

// The whole linker analysis: the scan, then library resolution against `env`, so every file the
// link reads through "-l" is among `inputs`.
LinkResult parse_linker_invocation(std::string_view linker, std::span<const std::string> args,
                                   const kestrum_core::NormalizedPath& cwd,
                                   const library_search::LibraryEnvironment& env);

} // namespace kestrum_compiler::parse_linker
