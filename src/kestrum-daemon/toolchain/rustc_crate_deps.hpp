// The crates of crates. A crate rustc loads (given by "--extern NAME=PATH" or found by name)
// records every crate of its own crate graph by name, hash and extra file-name part, and rustc
// looks each of them up again in its dependency directories ("-L dependency=", "-L all=", "-L"
// without a kind): a file there starting "lib<NAME><EXTRA>" is taken when its hash matches, and a
// rebuilt one makes the compile fail. The dep-info names none of them. Which names a crate
// records is read from its metadata: the metadata encoder writes each text as its length, its
// bytes and the mark 0xC1, so a crate file of the directories whose extra part ("-<hash>", as
// cargo names them) or, without one, whose whole name the loaded crates' metadata holds so is a
// candidate. A name the encoder writes as the index of a name rustc knows by itself is not seen.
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

// The file-name stems ("b-0123456789abcdef" of "libb-0123456789abcdef.rlib") of the crate files
// among `files` in `dirs` that one of `metadata` names as a crate it was built against. Sorted,
// each once.
std::vector<std::string> dependency_stems(std::span<const kestrum_core::NormalizedPath> files,
                                          std::span<const kestrum_core::NormalizedPath> dirs,
                                          std::span<const std::string> metadata);

} // namespace kestrum_daemon::toolchain
