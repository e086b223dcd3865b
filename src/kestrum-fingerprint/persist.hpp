// The stat data a fingerprint records for each input file. Pure functions over stat(2), which
// follows symbolic links; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "kestrum-fscache/env.hpp"
#include "platform/io_error.hpp"

namespace kestrum_fingerprint {

// Nanoseconds since the Unix epoch; a time before the epoch gives 0.
std::uint64_t time_ns(kestrum_fscache::FileTime t);

// The modification time of `path` in nanoseconds since the Unix epoch.
std::expected<std::uint64_t, platform::IoError> mtime_ns(const std::string& path);
// The length of `path` in bytes.
std::expected<std::uint64_t, platform::IoError> file_size(const std::string& path);

} // namespace kestrum_fingerprint
