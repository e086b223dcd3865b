// Whole-file BLAKE3 hashing on the calling thread (callers put it on the blocking or the
// data-parallel pool). Only regular files are read: a named pipe, a device or a socket is
// refused before a byte is read and never blocks the caller. A file truncated or grown while it
// is hashed never takes the process down, and never yields bytes it did not hold: the read fails
// with an I/O error or the digest is that of a state the file had. The hasher also reports which
// clock macros the bytes name (hash_file_scan.hpp). Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "kestrum-hash/content_hash.hpp"
#include "kestrum-hash/hash_file_scan.hpp"
#include "platform/io_error.hpp"

namespace kestrum_hash {

// The digest of a file and what the hasher saw in it.
struct FileHash {
  ContentHash hash;
  ClockMacros clock_macros;
  friend bool operator==(const FileHash&, const FileHash&) = default;
};

// Files below this size are read by pread, larger ones through a guarded mapping: each is the
// faster of the two on its side (bench/hash.sh).
inline constexpr std::size_t kMapFromSize = 256 * 1024;

// The digest of the file's bytes, or the I/O error that stopped the read (the path is not
// part of the message; callers add it). An empty file is the digest of no bytes. Anything but a
// regular file is an error: a directory "Is a directory (os error 21)", anything else
// "not a regular file". A file seen to change while it is read, or holding more bytes than its
// size (kernel files under /proc), is "file changed while it was read".
std::expected<FileHash, platform::IoError> hash_file(const std::string& path);

// Either read forced, for the benchmark that compares them.
enum class ReadMethod { Pread, Mapped };
std::expected<FileHash, platform::IoError> hash_file(const std::string& path, ReadMethod method);

} // namespace kestrum_hash
