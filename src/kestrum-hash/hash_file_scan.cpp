#include "kestrum-hash/hash_file_scan.hpp"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kestrum_hash {

namespace {

// Whether the byte before or after a window is known, or lies beyond the file's edge.
enum class Edge { File, Cut };

// '$' is left out: the preprocessor of assembler-with-cpp and of -fno-dollars-in-identifiers
// ends a name there, so `$__DATE__` expands (an x86 immediate, `pushl $__LINE__`).
bool is_ident(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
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

// `p` holds "__". A name whose neighbour lies past a cut edge is left to the window
// that holds both sides.
void check_at(const std::uint8_t* d, std::size_t n, std::size_t p, Edge start, Edge end,
              ClockMacros& found) {
  if (p + 2 >= n || (d[p + 2] != 'D' && d[p + 2] != 'T')) return;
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

// Candidates are pairs of underscores, found by comparing each block with itself shifted by one
// byte. A first pass only ORs the pairs of a group of blocks together, in vector registers (no
// branch per block); a group that holds a pair is looked at again block by block, and each pair
// closely. `Kernel` tells whether a group holds a pair (`group_has_pair`), and gives the pairs of
// one block of kBlock bytes as a bit mask (`mask`); both read one byte beyond.
constexpr std::size_t kGroupSize = 1024;

template <typename Kernel>
__attribute__((always_inline)) inline std::size_t
scan_groups(const std::uint8_t* d, std::size_t n, Edge start, Edge end, ClockMacros& found) {
  constexpr std::size_t kBlock = Kernel::kBlock, kGroup = kGroupSize;
  std::size_t p = 0;
  for (; p + kGroup < n; p += kGroup) {
    if (!Kernel::group_has_pair(d + p)) continue;
    for (std::size_t b = 0; b < kGroup; b += kBlock)
      for (std::uint64_t m = Kernel::mask(d + p + b); m != 0; m &= m - 1)
        check_at(d, n, p + b + static_cast<std::size_t>(__builtin_ctzll(m)), start, end, found);
  }
  return p;
}

#if defined(__SSE2__)
struct Sse2 {
  static constexpr std::size_t kBlock = 16;
  static __m128i pairs(const std::uint8_t* d) {
    const __m128i us = _mm_set1_epi8('_');
    return _mm_and_si128(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), us),
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 1)), us));
  }
  static bool group_has_pair(const std::uint8_t* d) {
    __m128i any = pairs(d);
    for (std::size_t b = kBlock; b < kGroupSize; b += kBlock) any = _mm_or_si128(any, pairs(d + b));
    return _mm_movemask_epi8(any) != 0;
  }
  static std::uint64_t mask(const std::uint8_t* d) {
    return static_cast<std::uint16_t>(_mm_movemask_epi8(pairs(d)));
  }
};
#endif

void scan_generic(const std::uint8_t* d, std::size_t n, Edge start, Edge end, ClockMacros& found) {
  std::size_t p = 0;
#if defined(__SSE2__)
  p = scan_groups<Sse2>(d, n, start, end, found);
#endif
  scan_tail(d, n, p, start, end, found);
}

#if defined(__x86_64__)
#define KESTRUM_AVX2 __attribute__((target("avx2")))
#define KESTRUM_AVX512 __attribute__((target("avx512f,avx512bw")))

struct Avx2 {
  static constexpr std::size_t kBlock = 32;
  KESTRUM_AVX2 static __m256i pairs(const std::uint8_t* d) {
    const __m256i us = _mm256_set1_epi8('_');
    return _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)), us),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 1)), us));
  }
  KESTRUM_AVX2 static bool group_has_pair(const std::uint8_t* d) {
    __m256i any = pairs(d);
    for (std::size_t b = kBlock; b < kGroupSize; b += kBlock)
      any = _mm256_or_si256(any, pairs(d + b));
    return _mm256_testz_si256(any, any) == 0;
  }
  KESTRUM_AVX2 static std::uint64_t mask(const std::uint8_t* d) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(pairs(d)));
  }
};

struct Avx512 {
  static constexpr std::size_t kBlock = 64;
  KESTRUM_AVX512 static __mmask64 pairs(const std::uint8_t* d) {
    const __m512i us = _mm512_set1_epi8('_');
    return _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(d), us),
                                       _mm512_loadu_si512(d + 1), us);
  }
  KESTRUM_AVX512 static bool group_has_pair(const std::uint8_t* d) {
    __mmask64 any = pairs(d);
    for (std::size_t b = kBlock; b < kGroupSize; b += kBlock) any = _kor_mask64(any, pairs(d + b));
    return _kortestz_mask64_u8(any, any) == 0;
  }
  KESTRUM_AVX512 static std::uint64_t mask(const std::uint8_t* d) { return pairs(d); }
};

KESTRUM_AVX2 void scan_avx2(const std::uint8_t* d, std::size_t n, Edge start, Edge end,
                            ClockMacros& found) {
  scan_tail(d, n, scan_groups<Avx2>(d, n, start, end, found), start, end, found);
}

KESTRUM_AVX512 void scan_avx512(const std::uint8_t* d, std::size_t n, Edge start, Edge end,
                                ClockMacros& found) {
  scan_tail(d, n, scan_groups<Avx512>(d, n, start, end, found), start, end, found);
}
#endif

ScanKernel best_kernel() {
  const auto kernels = available_scan_kernels();
  return kernels.back();
}

void scan_on(ScanKernel kernel, const std::uint8_t* d, std::size_t n, Edge start, Edge end,
             ClockMacros& found) {
  switch (kernel) {
#if defined(__x86_64__)
  case ScanKernel::Avx512:
    return scan_avx512(d, n, start, end, found);
  case ScanKernel::Avx2:
    return scan_avx2(d, n, start, end, found);
#endif
  default:
    return scan_generic(d, n, start, end, found);
  }
}

void scan(const std::uint8_t* d, std::size_t n, Edge start, Edge end, ClockMacros& found) {
  static const ScanKernel kernel = best_kernel();
  scan_on(kernel, d, n, start, end, found);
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

std::span<const ScanKernel> available_scan_kernels() {
  static const std::vector<ScanKernel> kernels = [] {
    std::vector<ScanKernel> out{ScanKernel::Generic};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) out.push_back(ScanKernel::Avx2);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512bw"))
      out.push_back(ScanKernel::Avx512);
#endif
    return out;
  }();
  return kernels;
}

ClockMacros scan_clock_macros(std::string_view text, ScanKernel kernel) {
  ClockMacros found;
  scan_on(kernel, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), Edge::File,
          Edge::File, found);
  return found;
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
