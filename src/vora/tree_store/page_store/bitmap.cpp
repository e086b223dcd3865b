/*
 * Stores bits in 64-bit words, finds the lowest clear bit through summary levels, and encodes and
 * decodes both kinds of bitmap. In a LevelBitmap a summary bit is set exactly when the matching
 * word one level below is full, so set and clear carry each change upwards and first_clear_bit can
 * walk down. Spare bits past a level's length stay set, which lets a partly used last word count
 * as full and keeps the search inside the bitmap. Decoding checks these rules because the search
 * relies on them.
 */
#include "vora/tree_store/page_store/bitmap.hpp"

#include <bit>
#include <cstring>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

namespace {

constexpr std::uint64_t kAll = ~std::uint64_t{0};

std::size_t words_for(std::uint32_t len) {
  // Widened before the addition, so a length near the 32-bit limit does not wrap. 0 gives 0 words,
  // 64 gives 1 and 65 gives 2.
  return (static_cast<std::size_t>(len) + 63) / 64;
}

std::unexpected<StorageError> corrupt(const char* what) {
  return std::unexpected(StorageError::corrupted(what));
}

} // namespace

FlatBitmap FlatBitmap::new_clear(std::uint32_t len) {
  FlatBitmap b;
  b.len_ = len;
  b.words_.assign(words_for(len), 0);
  return b;
}

FlatBitmap FlatBitmap::new_full(std::uint32_t len) {
  FlatBitmap b;
  b.len_ = len;
  b.words_.assign(words_for(len), kAll);
  return b;
}

bool FlatBitmap::get(std::uint32_t bit) const {
  KESTRUM_INVARIANT(bit < len_, fmt::format("{} must be less than {}", bit, len_));
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

void FlatBitmap::set(std::uint32_t bit) {
  KESTRUM_INVARIANT(bit < len_, fmt::format("{} must be less than {}", bit, len_));
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void FlatBitmap::clear(std::uint32_t bit) {
  KESTRUM_INVARIANT(bit < len_, fmt::format("{} must be less than {}", bit, len_));
  words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

// The record is the bit length in 4 bytes, then the words in little-endian order. The span is
// taken after the resize, which may move the buffer.
void FlatBitmap::append_to(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + 4 + 8 * words_.size());
  const auto dst = std::span(out).subspan(at);
  store_u32(dst.first<4>(), len_);
  if constexpr (std::endian::native == std::endian::little) {
    if (!words_.empty()) std::memcpy(dst.data() + 4, words_.data(), 8 * words_.size());
  } else {
    for (std::size_t i = 0; i < words_.size(); ++i)
      store_u64(dst.subspan(4 + 8 * i).first<8>(), words_[i]);
  }
}

std::vector<std::uint8_t> FlatBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(4 + 8 * words_.size());
  append_to(out);
  return out;
}

std::expected<FlatBitmap, StorageError>
FlatBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  // This check comes first because the reads below dereference their results without testing them.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return corrupt("malformed bitmap record");
  const ByteReader r{bytes};
  FlatBitmap b;
  b.len_ = *r.u32(0);
  const std::size_t count = (bytes.size() - 4) / 8;
  if (count != words_for(b.len_)) return corrupt("bitmap length does not match its words");
  b.words_.resize(count);
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(b.words_.data(), bytes.data() + 4, 8 * count);
  } else {
    for (std::size_t i = 0; i < count; ++i) b.words_[i] = *r.u64(4 + 8 * i);
  }
  return b;
}

// Builds from the bottom up until a level fits in one word, then stores the levels in reverse.
// 5000 bits need 79 words, 79 bits need 2, so the levels hold 2, 79 and 5000 bits.
LevelBitmap::LevelBitmap(std::uint32_t len) {
  std::vector<FlatBitmap> bottom_up;
  bottom_up.push_back(FlatBitmap::new_full(len));
  while (bottom_up.back().len() > 64)
    bottom_up.push_back(
        FlatBitmap::new_full(static_cast<std::uint32_t>(bottom_up.back().word_count())));
  levels_.assign(bottom_up.rbegin(), bottom_up.rend());
}

bool LevelBitmap::get(std::uint32_t i) const {
  KESTRUM_INVARIANT(!levels_.empty(), "level bitmap without levels");
  return levels_.back().get(i);
}

void LevelBitmap::set(std::uint32_t i) {
  auto& bottom = levels_.back();
  bottom.set(i);
  bool full = bottom.word_full(i);
  std::uint32_t b = i;
  // Climbs from the level above the bottom to the top. Once a word on the way is not full, `full`
  // stays false and the remaining summary bits are cleared, which they already were if the rule
  // held.
  for (std::size_t l = levels_.size() - 1; l-- > 0;) {
    b /= 64;
    if (full) {
      levels_[l].set(b);
      full = levels_[l].word_full(b);
    } else {
      levels_[l].clear(b);
    }
  }
}

// A word with a clear bit is not full, so the summary bits above it are cleared without looking at
// the word.
void LevelBitmap::clear(std::uint32_t i) {
  levels_.back().clear(i);
  std::uint32_t b = i;
  for (std::size_t l = levels_.size() - 1; l-- > 0;) {
    b /= 64;
    levels_[l].clear(b);
  }
}

// At each level `g` is the word to read, and the lowest clear bit in it names the word to read one
// level down. With levels of 2, 79 and 5000 bits, top bit 1, then bit 3 of word 1 (67), then bit 5
// of word 67 give 67 * 64 + 5 = 4293.
std::optional<std::uint32_t> LevelBitmap::first_clear_bit() const {
  const std::uint64_t top = levels_.front().word(0);
  if (top == kAll) return std::nullopt;
  std::uint64_t g = static_cast<std::uint64_t>(std::countr_one(top));
  for (std::size_t l = 1; l < levels_.size(); ++l) {
    const std::uint64_t w = levels_[l].word(g);
    // A full word here would count 64 ones and send the search into the next word.
    KESTRUM_INVARIANT(w != kAll, "level bitmap summary disagrees with the level below");
    g = g * 64 + static_cast<std::uint64_t>(std::countr_one(w));
  }
  return static_cast<std::uint32_t>(g);
}

bool LevelBitmap::has_clear_bit() const {
  // Scans the bottom words directly and does not use the summaries, so the cost grows with the
  // length when nothing is clear.
  const auto& bottom = levels_.back();
  for (std::size_t i = 0; i < bottom.word_count(); ++i)
    if (bottom.word(i) != kAll) return true;
  return false;
}

// The record holds the level count, one end offset per level, then the levels from the top.
// Offsets count from the start of the record and are filled in as each level is appended. For 100
// bits the header takes 12 bytes, the top level ends at 24 and the bottom at 44.
std::vector<std::uint8_t> LevelBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  const std::size_t h = levels_.size();
  put_u32(out, static_cast<std::uint32_t>(h));
  out.resize(4 + 4 * h);
  for (std::size_t l = 0; l < h; ++l) {
    levels_[l].append_to(out);
    KESTRUM_INVARIANT(out.size() <= UINT32_MAX, "level bitmap record too long");
    store_u32(std::span(out).subspan(4 + 4 * l).first<4>(), static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

std::expected<LevelBitmap, StorageError>
LevelBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  const ByteReader r{bytes};
  const auto h = r.u32(0);
  if (!h || *h == 0 || *h > 8) return corrupt("malformed level bitmap header");
  std::vector<FlatBitmap> levels;
  // A level has no stored start: the first follows the offsets and each later one begins where the
  // one before ended.
  std::size_t start = 4 + 4 * static_cast<std::size_t>(*h);
  for (std::size_t l = 0; l < *h; ++l) {
    const auto end = r.u32(4 + 4 * l);
    if (!end) return corrupt("malformed level bitmap header");
    const auto record = r.range(start, *end);
    if (!record) return corrupt("level bitmap offsets out of range");
    auto level = FlatBitmap::from_bytes(*record);
    if (!level) return std::unexpected(level.error());
    levels.push_back(std::move(*level));
    start = *end;
  }
  // Structure: a top of at most 64 bits, each level one bit per word below, summary bits that
  // agree with the words below, and spare bits set everywhere.
  if (levels.front().len() > 64 || levels.front().word_count() != 1)
    return corrupt("level bitmap top level too large");
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const auto& level = levels[l];
    if (level.word_count() == 0) return corrupt("level bitmap level without words");
    // `spare` is the number of used bits in the last word, and the bits from there up must be set.
    // Length 70 gives 6, so the upper 58 bits are compared; 0 means that the word is fully used.
    const std::uint32_t spare = level.len() % 64;
    if (spare != 0 && (level.word(level.word_count() - 1) >> spare) != (kAll >> spare))
      return corrupt("level bitmap spare bits clear");
    if (l + 1 < levels.size()) {
      const auto& below = levels[l + 1];
      // Must precede the loop below, which reads one word of the lower level for each bit of this
      // one.
      if (level.len() != below.word_count()) return corrupt("level bitmap level sizes disagree");
      for (std::uint32_t b = 0; b < level.len(); ++b)
        if (level.get(b) != (below.word(b) == kAll))
          return corrupt("level bitmap summary disagrees with the level below");
    } else if (levels.size() > 1 && level.len() <= 64) {
      // Reached for the bottom level alone: at 64 bits or fewer the constructor builds no summary.
      return corrupt("level bitmap has a needless level");
    }
  }
  return LevelBitmap(std::move(levels));
}

} // namespace vora::tree_store::page_store
