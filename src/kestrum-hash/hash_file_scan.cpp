#include "kestrum-hash/hash_file_scan.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrum_hash {

namespace {

// Whether the byte before or after a window is known, or lies beyond the file's edge.
enum class Edge { File, Cut };

bool is_ident(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

struct Name {
  std::string_view text;
  ClockMacro macro;
};
constexpr Name kNames[] = {
    {"__DATE__", ClockMacro::Date},
    {"__TIME__", ClockMacro::Time},
    {"__TIMESTAMP__", ClockMacro::Timestamp},
};

// `p` holds "__D" or "__T". A name whose neighbour lies past a cut edge is left to the window
// that holds both sides.
void check_at(const std::uint8_t* d, std::size_t n, std::size_t p, Edge start, Edge end,
              ClockMacros& found) {
  if (p == 0 ? start == Edge::Cut : is_ident(d[p - 1])) return;
  for (const Name& name : kNames) {
    const std::size_t len = name.text.size();
    if (p + len > n || std::memcmp(d + p, name.text.data(), len) != 0) continue;
    if (p + len == n ? end == Edge::Cut : is_ident(d[p + len])) continue;
    found.add(name.macro);
  }
}

void scan_tail(const std::uint8_t* d, std::size_t n, std::size_t from, Edge start, Edge end,
               ClockMacros& found) {
  for (std::size_t p = from; p + 2 < n; ++p)
    if (d[p] == '_' && d[p + 1] == '_' && (d[p + 2] == 'D' || d[p + 2] == 'T'))
      check_at(d, n, p, start, end, found);
}

// Candidates are "__D" and "__T"; the vector loops test 16 or 32 starting positions at once.
void scan_generic(const std::uint8_t* d, std::size_t n, Edge start, Edge end, ClockMacros& found) {
  std::size_t p = 0;
#if defined(__SSE2__)
  const __m128i us = _mm_set1_epi8('_'), cd = _mm_set1_epi8('D'), ct = _mm_set1_epi8('T');
  for (; p + 18 <= n; p += 16) {
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p + 1));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p + 2));
    const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(c0, us), _mm_cmpeq_epi8(c1, us)),
                                      _mm_or_si128(_mm_cmpeq_epi8(c2, cd), _mm_cmpeq_epi8(c2, ct)));
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0; m &= m - 1)
      check_at(d, n, p + static_cast<unsigned>(__builtin_ctz(m)), start, end, found);
  }
#endif
  scan_tail(d, n, p, start, end, found);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void scan_avx2(const std::uint8_t* d, std::size_t n, Edge start,
                                               Edge end, ClockMacros& found) {
  std::size_t p = 0;
  const __m256i us = _mm256_set1_epi8('_'), cd = _mm256_set1_epi8('D'), ct = _mm256_set1_epi8('T');
  for (; p + 34 <= n; p += 32) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p + 1));
    const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p + 2));
    const __m256i hit =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(c0, us), _mm256_cmpeq_epi8(c1, us)),
                         _mm256_or_si256(_mm256_cmpeq_epi8(c2, cd), _mm256_cmpeq_epi8(c2, ct)));
    for (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit)); m != 0; m &= m - 1)
      check_at(d, n, p + static_cast<unsigned>(__builtin_ctz(m)), start, end, found);
  }
  scan_tail(d, n, p, start, end, found);
}
#endif

void scan(const std::uint8_t* d, std::size_t n, Edge start, Edge end, ClockMacros& found) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return scan_avx2(d, n, start, end, found);
#endif
  scan_generic(d, n, start, end, found);
}

} // namespace

void ClockMacroScanner::feed(std::span<const std::uint8_t> bytes) {
  const Edge tail_start = seen_ <= kCarry ? Edge::File : Edge::Cut;
  seen_ += bytes.size();
  if (bytes.size() < kCarry) {
    // Small pieces gather in the tail, which is looked at as one window.
    std::memcpy(tail_.data() + tail_len_, bytes.data(), bytes.size());
    tail_len_ += bytes.size();
    scan(tail_.data(), tail_len_, tail_start, Edge::Cut, found_);
    if (tail_len_ > kCarry) {
      std::memmove(tail_.data(), tail_.data() + tail_len_ - kCarry, kCarry);
      tail_len_ = kCarry;
    }
    return;
  }
  // The window across the seam, then the piece itself; a name touching either end of the piece
  // belongs to a window that also holds its neighbours.
  std::memcpy(tail_.data() + tail_len_, bytes.data(), kCarry);
  scan(tail_.data(), tail_len_ + kCarry, tail_start, Edge::Cut, found_);
  scan(bytes.data(), bytes.size(), tail_len_ == 0 ? Edge::File : Edge::Cut, Edge::Cut, found_);
  std::memcpy(tail_.data(), bytes.data() + bytes.size() - kCarry, kCarry);
  tail_len_ = kCarry;
}

ClockMacros ClockMacroScanner::finish() {
  scan(tail_.data(), tail_len_, seen_ <= kCarry ? Edge::File : Edge::Cut, Edge::File, found_);
  return found_;
}

ClockMacros scan_clock_macros(std::string_view text) {
  ClockMacroScanner s;
  s.feed(text);
  return s.finish();
}

bool output_depends_on_clock(ClockMacros named, std::optional<std::string_view> source_date_epoch,
                             SourceDateEpoch compiler) {
  if (named.has(ClockMacro::Timestamp)) return true;
  if (!named.has(ClockMacro::Date) && !named.has(ClockMacro::Time)) return false;
  if (compiler == SourceDateEpoch::Ignored || !source_date_epoch) return true;
  // A value the compiler cannot read is not trusted to stand in for the clock.
  const std::string_view v = *source_date_epoch;
  if (v.empty() || v.size() > 12) return true;
  for (char c : v)
    if (c < '0' || c > '9') return true;
  return false;
}

} // namespace kestrum_hash
