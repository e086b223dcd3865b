// Small questions about the files a tool reads and writes, asked by the tool readers and by the
// store: where a path lies, when a file was written, its stat identity, its whole bytes.
// Thread-safety: every function may run on any thread at once; each blocks on one stat or read.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <time.h>

#include "kestrum-core/path.hpp"
#include "kestrum-fscache/env.hpp"
#include "kestrum-fscache/file_identity.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// Whether `path` lies in one of `dirs` (or is one of them).
bool inside_any(const NormalizedPath& path, std::span<const NormalizedPath> dirs);

// A file time as a point of the system clock.
std::chrono::system_clock::time_point time_point_of(const struct timespec& t);
std::chrono::system_clock::time_point time_point_of(const kestrum_fscache::FileTime& t);

// The earliest time stamp a file written from now on can carry, to compare file times with: the
// kernel stamps files from its coarse clock, which can lag the precise clock by up to its
// resolution, so a file written just after `now()` may look older than it.
std::chrono::system_clock::time_point file_time_floor();

// Whether the file exists and was written at or after `started`: its modification or its change
// time is not older (a file linked into place keeps its modification time, and gets a new change
// time).
bool written_since(const NormalizedPath& path, std::chrono::system_clock::time_point started);

// The file's modification time; none when it cannot be stat'ed.
std::optional<std::chrono::system_clock::time_point> modification_time(const NormalizedPath& path);

// The stat identity of the file now.
kestrum_fscache::FileIdentity identify(const NormalizedPath& path);

// Whether `path` exists (following symbolic links) and is something other than a regular file:
// a device such as /dev/null, a FIFO, a directory. A path that cannot be looked up is none of
// these.
bool special_file(const NormalizedPath& path);

// The whole file; none when it cannot be read.
std::optional<std::string> read_output(const NormalizedPath& path, std::string& error);

} // namespace kestrum_daemon::toolchain
