// Resolution of the libraries a link names with "-lNAME" to the files the linker will read, so
// that they enter the link key by content. The file system and the tool's own search directories
// sit behind `LibraryEnvironment`, so tables of link lines can run against fixture directories.
// The functions are pure apart from the environment they are given; thread safety is the
// environment's (SystemLibraryEnvironment may be shared by all threads).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler::library_search {

// The directories a tool adds, in the order they are searched: a driver's own (after the
// driver's "-L" options, before those it passes on through "-Wl,"), then the linker's built-in
// ones (after every "-L").
struct DefaultDirs {
  std::vector<std::string> driver;
  std::vector<std::string> linker;
};

class LibraryEnvironment {
public:
  virtual ~LibraryEnvironment() = default;
  // Whether `path` names an existing regular file (after following symbolic links). By default
  // the real file system answers.
  virtual bool is_file(const std::string& path) const;
  // Whether `path` names something that is not a directory (after following symbolic links).
  // By default the real file system answers.
  virtual bool names_non_directory(const std::string& path) const;
  // The first `limit` bytes of the file at `path` (all of it when shorter); none when it cannot
  // be read. By default the real file system answers.
  virtual std::optional<std::string> read_head(const std::string& path, std::size_t limit) const;
  // The value of the environment variable `name` the tool runs with. By default the process's.
  virtual std::optional<std::string> variable(const std::string& name) const;
  // The directories `linker` adds to the line's own "-L" ones for the scanned invocation `inv`
  // (its family, `search_options` and `builtin_dirs` matter).
  virtual DefaultDirs default_library_dirs(std::string_view linker,
                                           const parse_linker::LinkerInvocation& inv) const = 0;
};

// The file names a request may match in one directory, in the order the linker tries them:
// "libNAME.so" then "libNAME.a" (only the latter when linking statically); ":FILE" names FILE.
std::vector<std::string> candidate_names(const parse_linker::LibraryRequest& request);

// Keeps among `inputs` the paths of `inv.symbols_or_rpath` that name something other than a
// directory (relative ones against `cwd`), as GNU ld reads their symbols, and drops the others,
// which it takes as run-time search paths; the key gets which reading each one had.
void settle_symbol_files(parse_linker::LinkerInvocation& inv,
                         const kestrum_core::NormalizedPath& cwd, const LibraryEnvironment& env);

// Resolves every library request of `inv` into `inputs`, at the request's place among them.
// Directories are searched in the linker's order: the line's "-L" (relative ones against `cwd`),
// a driver's own, the "-L" a driver passes on, the linker's built-in ones; in each directory the
// candidates in order. A "-L" under the sysroot
// ("=/usr/lib") without a "--sysroot=" on the line cannot be placed, and the search stops there,
// because the linker's own sysroot is not known. A file found that is a linker script standing
// in for a library (glibc's "libc.so") brings in what it names: files by absolute path, relative
// ones from the script's directory, `cwd`, then the search directories, and "-l" entries
// searched like the line's own; each follows the file that named it. An MSVC link has no
// requests. Fails with "unresolved library: {}" (the request as written after "-l") when a
// library or a file its script names is not found, or the script does more than name files.
// Places after each input of `inv` that is a thin archive the files of its members (relative
// ones against the archive's directory), which the linker reads instead of the archive's bytes;
// a member that is itself one is followed in turn. Fails with "unreadable thin archive: {}"
// when such an archive is malformed or nested too deep.
// Adds to `inputs` the libraries the shared objects among them need (DT_NEEDED, and what those
// need in turn), found as GNU ld finds them to check the symbols they must define: along
// "-rpath-link", "-rpath", LD_RUN_PATH (without either of those), LD_LIBRARY_PATH, the needing
// library's own run-time path ("$ORIGIN" its directory), then the linker's built-in
// directories. One found nowhere is left out, as the linker leaves it.
void add_needed_libraries(parse_linker::LinkerInvocation& inv, std::string_view linker,
                          const kestrum_core::NormalizedPath& cwd, const LibraryEnvironment& env);

std::expected<void, std::string> add_thin_archive_members(parse_linker::LinkerInvocation& inv,
                                                          const kestrum_core::NormalizedPath& cwd,
                                                          const LibraryEnvironment& env);

// The files `archive` (relative to `cwd`) stands for when it is a thin archive: its members'
// files, those of a member that is one in turn, in order; none when it is not one. Fails with
// "unreadable thin archive: {}" as `add_thin_archive_members` does.
std::expected<std::vector<kestrum_core::NormalizedPath>, std::string>
thin_archive_files(const kestrum_core::NormalizedPath& archive,
                   const kestrum_core::NormalizedPath& cwd, const LibraryEnvironment& env);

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
