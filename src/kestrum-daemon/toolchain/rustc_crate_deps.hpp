// The crates of crates. A crate rustc loads (given by "--extern NAME=PATH" or found by name)
// records every crate of its own crate graph by name, hash and extra file-name part, and rustc
// looks each of them up again in its dependency directories ("-L dependency=", "-L all=", "-L"
// without a kind): a file there starting "lib<NAME><EXTRA>" is taken when its hash matches, and a
// rebuilt one makes the compile fail. The dep-info names none of them. Which names a crate
// records is read from its metadata: the metadata encoder writes each text as its length, its
// bytes and the mark 0xC1, so a crate file of the directories whose extra part ("-<hash>", as
// cargo names them) or, without one, whose whole name the loaded crates' metadata holds so is a
// candidate. A name the encoder writes as the index of a name rustc knows by itself is not seen.
// A crate's metadata also holds its own extra part: the crate itself is no crate of its crates
// (the file rustc was given is read, and no other file under its stem: cargo's "--extern
// a=liba-HASH.rmeta" leaves liba-HASH.rlib unread, which cargo may still link elsewhere while
// the line runs).
// Thread-safety: pure functions and plain file reads; any thread (file reads: blocking pool).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"

namespace kestrum_daemon::toolchain {

// The metadata of a crate file: an rlib's "lib.rmeta" member, an rmeta file whole; none for
// another file (a shared library's is compressed) or one that cannot be read.
std::optional<std::string> crate_metadata(const kestrum_core::NormalizedPath& file);

// The metadata of a loaded crate, with the file-name stem of the file it was read from (none when
// the file is not named as crate files are).
struct LoadedMetadata {
  std::string bytes;
  std::optional<std::string> own_stem;
};

// The stem of a crate file name ("libb-1.rlib" gives "b-1"), none for other names.
std::optional<std::string_view> crate_file_stem(std::string_view file_name);

// The file-name stems ("b-0123456789abcdef" of "libb-0123456789abcdef.rlib") of the crate files
// among `files` in `dirs` that one of `metadata` names as a crate it was built against, other
// than its own stem. Sorted, each once.
std::vector<std::string> dependency_stems(std::span<const kestrum_core::NormalizedPath> files,
                                          std::span<const kestrum_core::NormalizedPath> dirs,
                                          std::span<const LoadedMetadata> metadata);

} // namespace kestrum_daemon::toolchain
