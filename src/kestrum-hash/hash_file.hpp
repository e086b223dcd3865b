// Whole-file BLAKE3 hashing on the calling thread. A file truncated while it is read never
// takes the process down: the read fails or the digest covers what was there.
#pragma once

#include <expected>
#include <string>

#include "kestrum-hash/content_hash.hpp"
#include "platform/io_error.hpp"

namespace kestrum_hash {

std::expected<ContentHash, platform::IoError> hash_file(const std::string& path);

} // namespace kestrum_hash
