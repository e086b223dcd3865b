// Random bytes from the kernel (getrandom), for hash-map keys and identifiers. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Fills `out` with random bytes; blocks only until the kernel pool is initialised at boot.
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

} // namespace platform
