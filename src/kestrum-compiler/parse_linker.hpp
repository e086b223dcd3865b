// Linker invocation analysis: recognises GNU ld, LLD, the MSVC linker and compiler drivers used
// as linkers by file name, and reads a link line into its outputs, input files, key arguments
// and library requests, or a reason why it cannot be cached. `scan_linker_invocation` is purely
// textual; `parse_linker_invocation` also resolves every "-lNAME" to the file the linker will
// read, through the `LibraryEnvironment` seam (library_search.hpp). Pure functions apart from
// that seam, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/not_cacheable.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler::parse_linker {

enum class LinkerFamily : std::uint8_t { GnuLd = 0, Lld = 1, MsvcLink = 2, CompilerDriver = 3 };

// Which library files a "-l" may name at its place on the line: shared before static, or static
// only (after "-static" or "-Bstatic").
enum class LinkMode { Dynamic, Static };

// Whether the linker adds its own library directories after the "-L" ones. A line that gives
// the linker its own script ("-T") or "-nostdlib" makes GNU ld search only the named ones.
enum class BuiltinDirs { Searched, Skipped };

struct LibraryRequest {
  std::string name; // "m" for "-lm"; ":libm.so.6" for "-l:libm.so.6"
  LinkMode mode = LinkMode::Dynamic;
  std::size_t input_position = 0; // where its file goes among `inputs` once resolved
};

// A file the linker writes about the link: its map ("-Map"), the files it read
// ("--dependency-file") or why it took archive members (LLD's "--why-extract").
struct ListingFile {
  std::string path; // as written
  // GNU ld writes a map named by a directory inside it, under the output's name with ".map".
  enum class Kind { Map, Other } kind = Kind::Other;
};

struct LinkerInvocation {
  kestrum_core::NormalizedPath output;
  std::vector<kestrum_core::NormalizedPath> inputs; // files the link reads, in argument order
  std::vector<kestrum_core::NormalizedPath> secondary_outputs;
  // Outputs too, settled against the file system by the caller (a map may name a directory).
  std::vector<ListingFile> listing_files;
  // The linker prints the paths it reads and writes, to a listing file or its standard output
  // ("-Map -", "-M", "--trace", ...): a stored answer serves only a line naming the same ones.
  bool lists_paths = false;
  std::vector<std::string> key_args;
  bool non_deterministic = false;
  LinkerFamily family = LinkerFamily::GnuLd;

  // Library search, filled by the scan and consumed by the resolution.
  std::vector<std::string> library_dirs; // "-L" directories in argument order
  // The "-L" a driver passes on through "-Wl," or "-Xlinker": the driver puts them after its own
  // directories, so they are searched after those.
  std::vector<std::string> linker_library_dirs;
  std::vector<LibraryRequest> libraries; // cleared once resolved into `inputs`
  BuiltinDirs builtin_dirs = BuiltinDirs::Searched;
  // The options that change which directories the tool searches on its own: those of a driver
  // (target, sysroot, linker choice) and those of the linker itself (emulation, sysroot), also
  // when a driver passes them on. Default directories are found with them.
  std::vector<std::string> search_options;
  std::vector<std::string> linker_search_options;
  // The places among `inputs` of the paths of "-R PATH" and "--just-symbols=PATH" given to GNU
  // ld: it reads the symbols of PATH when PATH names something that is not a directory, and
  // takes PATH as a run-time search path ("-rpath") otherwise. Settled by the resolution.
  std::vector<std::size_t> symbols_or_rpath;
  // "-rpath-link" and "-rpath" directories (each value may list several, ":"-separated): where
  // the linker looks first for the libraries its shared inputs need.
  std::vector<std::string> rpath_link;
  std::vector<std::string> rpath;
  // "-plugin FILE": loaded by the linker, an input, though not one it links against.
  std::vector<std::string> plugins;
};

using LinkResult = Cacheable<LinkerInvocation>;

std::optional<LinkerFamily> detect_linker_family(std::string_view linker);
bool is_compiler_driver(std::string_view linker);

// Textual analysis; `libraries` are left unresolved.
LinkResult scan_linker_invocation(std::string_view linker, std::span<const std::string> args);
LinkResult parse_driver_link_invocation(std::string_view linker, std::span<const std::string> args);

} // namespace kestrum_compiler::parse_linker
