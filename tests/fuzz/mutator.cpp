/*
 * Produces new fuzz inputs by applying one to four random changes to a copy of an existing one.
 * When the gate is to be kept, a region is chosen first, so the bytes a decoder checks at the
 * start stay out of reach; once the changes are done, the length field of a frame or snapshot is
 * rewritten to fit the new size. Database files get in-place changes only, as their size must not
 * move. Every choice is drawn from the caller's generator, so adding, dropping or reordering a
 * draw changes all the inputs that follow for a given seed.
 */
#include "mutator.hpp"

#include <algorithm>
#include <limits>

namespace kestrum_fuzz {

namespace {

constexpr std::uint8_t kBoundaryBytes[] = {0, 1, 0x7f, 0x80, 0xff};
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The caller guarantees that at + width stays inside the buffer. Each byte is widened before the
// shift, because shifting a promoted int by 32 or more would be undefined.
std::uint64_t read_le(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

void write_le(Bytes& b, std::size_t at, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The region mutations may touch: [begin, end) of `size` bytes.
struct Region {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Clamping to the input size makes a too-short input yield an empty region, which
// mutate_in_place() leaves alone.
Region region_for(const Bytes& input, const GateSpec& spec, bool keep_gate, Rng& rng) {
  if (!keep_gate) return {0, input.size()};
  switch (spec.gate) {
  case Gate::None:
    return {0, input.size()};
  case Gate::Frame:
    return {std::min<std::size_t>(4, input.size()), input.size()};
  case Gate::Snapshot:
    return {std::min<std::size_t>(16, input.size()), input.size()};
  case Gate::Vora: {
    // The header past its magic, one commit slot, or one page.
    const std::size_t pages = input.size() / spec.page_size;
    // Draw 0 is the header, 1 a commit slot, the rest a page. A ten-page file thus gives header
    // and slots one chance in twelve each.
    const std::size_t pick = rng.below(pages + 2);
    const std::size_t magic = std::min(spec.magic_size, input.size());
    if (pick == 0 || pages == 0) return {magic, std::min(spec.header_size, input.size())};
    if (pick == 1 && spec.slot_count > 0) {
      // With a 64-byte header and two 128-byte slots, the second slot covers bytes 192 to 319.
      const std::size_t s = spec.header_size + rng.below(spec.slot_count) * spec.slot_size;
      return {std::min(s, input.size()), std::min(s + spec.slot_size, input.size())};
    }
    // A page in use: most of a fresh file is zeros nobody reads.
    std::vector<std::size_t> used;
    // Page 0 is skipped here, as the header and slot draws already cover it.
    for (std::size_t p = 1; p < pages; ++p) {
      const auto first = input.begin() + static_cast<std::ptrdiff_t>(p * spec.page_size);
      if (std::any_of(first, first + static_cast<std::ptrdiff_t>(spec.page_size),
                      [](std::uint8_t b) { return b != 0; }))
        used.push_back(p);
    }
    const std::size_t page = used.empty() ? rng.below(pages) : used[rng.below(used.size())];
    if (page == 0) return {magic, spec.page_size};
    return {page * spec.page_size, (page + 1) * spec.page_size};
  }
  }
  return {0, input.size()};
}

void mutate_in_place(Bytes& b, Region r, Rng& rng) {
  const std::size_t span = r.end - r.begin;
  // An empty region has no byte to pick, so it must return before the draw below.
  if (span == 0) return;
  const std::size_t at = r.begin + rng.below(span);
  switch (rng.below(4)) {
  case 0:
    b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
    break;
  case 1:
    b[at] = kBoundaryBytes[rng.below(std::size(kBoundaryBytes))];
    break;
  // Two of the four draws land here, so half of the in-place changes hit a whole integer.
  default: {
    const std::size_t width = rng.coin() ? 4 : 8;
    if (span < width) {
      b[at] ^= 0xff;
      break;
    }
    // The + 1 lets the field end exactly at the region's end: a span of 10 and a width of 8 allow
    // offsets 0 to 2.
    const std::size_t field = r.begin + rng.below(span - width + 1);
    const std::uint64_t max = width == 4 ? 0xffffffffULL : kMax64;
    const std::uint64_t old = read_le(b, field, width);
    // The mask wraps within the field's width: in 4 bytes, 0 minus one becomes 0xffffffff and
    // 0xffffffff plus one becomes 0.
    const std::uint64_t values[] = {0, 1, max, (old + 1) & max, (old - 1) & max};
    write_le(b, field, width, values[rng.below(std::size(values))]);
  }
  }
}

} // namespace

// A 23-byte frame gets length 19, and a 40-byte snapshot gets 24 at offset 8. Inputs too short to
// hold the field stay as they are.
void repair_gate(Bytes& b, const GateSpec& spec) {
  if (spec.gate == Gate::Frame && b.size() >= 4)
    write_le(b, 0, 4, static_cast<std::uint32_t>(b.size() - 4));
  if (spec.gate == Gate::Snapshot && b.size() >= 16) write_le(b, 8, 8, b.size() - 16);
}

Bytes mutate(const Bytes& input, std::span<const Bytes> others, const GateSpec& spec,
             bool keep_gate, Rng& rng) {
  Bytes b = input;
  const bool fixed_size = keep_gate && spec.gate == Gate::Vora;
  const std::size_t steps = 1 + rng.below(4);
  // A database file kept past its gate stays a whole number of pages and keeps its magic, so it
  // only sees in-place changes inside one region.
  const Region region = region_for(b, spec, keep_gate, rng);
  for (std::size_t step = 0; step < steps; ++step) {
    const std::size_t kind = fixed_size ? 0 : rng.below(8);
    const std::size_t floor = keep_gate ? region.begin : 0;
    // Past this test b is longer than floor, which the draws in the branches below rely on. An
    // empty input therefore stays empty.
    if (kind <= 3 || b.size() <= floor) {
      // The end is taken from the current size, since earlier steps may have grown or shrunk b.
      Region r = fixed_size ? region : Region{floor, b.size()};
      if (!keep_gate) r = {0, b.size()};
      mutate_in_place(b, r, rng);
    } else if (kind == 4) { // truncation
      b.resize(floor + rng.below(b.size() - floor + 1));
    } else if (kind == 5) { // extension: random bytes or a copy of a piece of the input
      const std::size_t n = 1 + rng.below(64);
      if (rng.coin() && !b.empty()) {
        const std::size_t from = rng.below(b.size());
        const std::size_t len = std::min(n, b.size() - from);
        // The piece is copied out first, because inserting a range of a vector into itself is not
        // allowed.
        Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                    b.begin() + static_cast<std::ptrdiff_t>(from + len));
        const std::size_t at = floor + rng.below(b.size() - floor + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
      } else {
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng.next()));
      }
    } else if (kind == 6 && !others.empty()) { // splicing: our head, another input's tail
      const Bytes& other = others[rng.below(others.size())];
      const std::size_t cut = floor + rng.below(b.size() - floor + 1);
      const std::size_t from = rng.below(other.size() + 1);
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
    } else { // a byte removed
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(floor + rng.below(b.size() - floor)));
    }
  }
  // Repair comes after the last step, when the final size is known.
  if (keep_gate) repair_gate(b, spec);
  return b;
}

} // namespace kestrum_fuzz
