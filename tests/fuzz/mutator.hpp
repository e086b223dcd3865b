// The deterministic mutation driver's core: a seeded generator and the mutations it applies to
// corpus inputs (bit flips, boundary bytes, little-endian 32- and 64-bit fields set to 0, 1, the
// maximum or moved by one, truncation, extension, splicing), and the first gate of each input
// kind that half of the mutations keep intact so the decoder's deeper layers are reached. The
// same seed gives the same inputs on every machine. A value belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "seeded_rng.hpp"

namespace kestrum_fuzz {

using Bytes = std::vector<std::uint8_t>;

using Rng = kestrum_test_client::SeededRng;

// What an input must keep to get past a decoder's first check.
enum class Gate {
  None,     // no framing to keep
  Frame,    // a wire frame: the length field matches the bytes after it
  Snapshot, // a graph snapshot: magic and version kept, the payload length matches
  Vora,     // a database file: magic kept, a whole number of pages, changes inside one region
};

struct GateSpec {
  Gate gate = Gate::None;
  std::size_t page_size = 4096; // Vora: the page size
  std::size_t magic_size = 0;   // Vora: the magic bytes at the start, never changed
  std::size_t header_size = 0;  // Vora: the bytes of the file header before the first slot
  std::size_t slot_size = 0;    // Vora: the bytes of one commit slot
  std::size_t slot_count = 0;   // Vora: the commit slots after the header, inside page 0
};

// One mutation of `input`; `others` gives splicing its second parent. With `keep_gate` the
// result still passes the gate of `spec`.
Bytes mutate(const Bytes& input, std::span<const Bytes> others, const GateSpec& spec,
             bool keep_gate, Rng& rng);

// The length fields of a frame or snapshot set to match the bytes (no-op for other gates).
void repair_gate(Bytes& bytes, const GateSpec& spec);

} // namespace kestrum_fuzz
