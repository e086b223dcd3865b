// Whole-file BLAKE3 hashing on the calling thread (callers put it on the blocking or the
// data-parallel pool). A file truncated while it is hashed never takes the process down: the
// read fails with an I/O error or the digest covers what was there. Thread-safe.
#pragma once

#include <expected>
#include <string>

#include "kestrum-hash/content_hash.hpp"
#include "platform/io_error.hpp"

namespace kestrum_hash {

// The digest of the file's bytes, or the I/O error that stopped the read (the path is not
// part of the message; callers add it). An empty file is the digest of no bytes.
std::expected<ContentHash, platform::IoError> hash_file(const std::string& path);

// The two ways of reading the file, for the benchmark that chose between them: pread in large
// chunks, or one read-only mapping hashed in one call under a SIGBUS guard.
enum class ReadMethod { Pread, Mapped };
std::expected<ContentHash, platform::IoError> hash_file(const std::string& path, ReadMethod method);

} // namespace kestrum_hash
