// clang's precompiled headers (".pch") stand for the header they were built from: the precompiled
// file changes whenever it is rebuilt, even when nothing that matters changed, and it is large,
// so every path that hashes compile inputs hashes its header source in its place. gcc's ".gch"
// files are keyed by their own bytes (a kept build of one replays the same bytes, and gcc takes a
// stale or invalid one as it is). The mapping is learned from
// the compiles that produced precompiled headers (`record_pch_source`) and, failing that, found
// beside the precompiled file or in the same relative place in an ancestor directory.
// Thread-safety: both functions may run on any thread at once (the map is a concurrent map);
// `resolve_pch_source` may stat up to 11 paths on the calling thread.
#pragma once

#include <optional>
#include <string_view>

#include "kestrum-core/path.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// Precompiled-header file -> its header source. Only grows; lives as long as the daemon.
using PchSourceMap = platform::ConcurrentMap<NormalizedPath, NormalizedPath>;

// At most this many ancestor directories are searched for a header source.
inline constexpr int kPchSearchDepth = 10;

// Whether the path's extension is exactly "pch" or "gch" (compared case-sensitively).
bool is_precompiled_header(std::string_view path);

// Whether the path is a precompiled header or a file of a ".gch" directory: bytes the compiler
// loads, not text it reads (no probe, no clock macro of theirs is asked when it runs).
bool is_precompiled_input(std::string_view path);

// The header source to hash in place of `path`: the recorded one, else the stem beside it
// ("foo.h" for "foo.h.pch"), else "{dir name}/{stem}" under one of the next ancestors (for
// "/w/build/inc/foo.h.gch": "/w/build/inc/foo.h", then "/w/inc/foo.h", ...). None when `path` is
// no precompiled header or no source exists; a failed stat counts as a missing file.
std::optional<NormalizedPath> resolve_pch_source(std::string_view path,
                                                 const PchSourceMap& pch_sources);

// After a stored compile: remembers `source` for `output` when the output is a precompiled
// header, replacing an earlier entry. Returns whether it did.
bool record_pch_source(PchSourceMap& pch_sources, const NormalizedPath& output,
                       const NormalizedPath& source);

} // namespace kestrum_daemon::toolchain
