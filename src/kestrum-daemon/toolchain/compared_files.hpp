// Directives that make a compile compare files: what the compiler then decides rests on more
// than the bytes of the files its depfile names. `#pragma once` lets it take a later header for
// one already read: gcc when their bytes and modification times agree (it then leaves the later
// one out of its depfile), Clang when they are the same file. `#pragma GCC dependency` compares
// the dates of two files and warns. A compile whose inputs hold such a comparison is not kept.
// Thread-safety: any thread at once; reads and stats files, so call from the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/graph.hpp"

namespace kestrum_daemon::toolchain {

// Why the compile of `files` (the source first, then the headers it read) must not be kept: one
// of them holds `#pragma GCC dependency`; two `#pragma once` files of equal bytes are among
// them; or a file that one of them includes by a quoted name (found beside it) is not among them
// and has the bytes of a `#pragma once` one, which the compiler took it for. None when nothing
// is compared. `hashes` holds the digests of the files; one without a digest is passed over.
// `absent`: places just looked at that held no file (not looked at again).
std::optional<std::string> compared_files(std::span<const kestrum_core::NormalizedPath> files,
                                          const kestrum_depgraph::graph::CurrentHashes& hashes,
                                          const absl::flat_hash_set<std::string>* absent = nullptr);

} // namespace kestrum_daemon::toolchain
