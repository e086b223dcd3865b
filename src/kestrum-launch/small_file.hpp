// A small file's bytes read with plain system calls: a file that cannot be opened or read (a
// process's /proc entry gone mid-read, a directory named as a response file) is no file, never
// an exception the launcher would die of. One thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrum_launch {

// The bytes of `path`, or none when it cannot be opened or read or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

} // namespace kestrum_launch
