// What the file hasher notices while it reads every byte anyway: whether the text holds the
// clock macros `__DATE__`, `__TIME__` and `__TIMESTAMP__`, whose expansion makes a compile's
// output depend on when it ran. A use is the macro's name not run together with a neighbouring
// letter, digit or '_' ('$' joins names only in some dialects, so it does not count); comments
// and string literals count too (a false "uses" only keeps a result from being stored). Names made
// by line splices or token pasting are not seen. `ClockMacros` is a plain value; a
// `ClockMacroScanner` belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrum_hash {

enum class ClockMacro : std::uint8_t { Date = 1, Time = 2, Timestamp = 4 };

struct ClockMacros {
  std::uint8_t bits = 0;

  bool has(ClockMacro m) const { return (bits & static_cast<std::uint8_t>(m)) != 0; }
  bool any() const { return bits != 0; }
  void add(ClockMacro m) { bits |= static_cast<std::uint8_t>(m); }
  friend bool operator==(const ClockMacros&, const ClockMacros&) = default;
};

// Fed the file's bytes in any pieces, in order; a name split across two pieces is found.
// Allocates nothing, so it may run inside a SIGBUS-guarded read.
class ClockMacroScanner {
public:
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text) {
    feed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // The answer for everything fed; the last bytes fed are the end of the file.
  ClockMacros finish();

private:
  // The longest name plus the byte before it.
  static constexpr std::size_t kCarry = 14;
  std::array<std::uint8_t, 2 * kCarry> tail_{};
  std::size_t tail_len_ = 0;
  std::uint64_t seen_ = 0;
  ClockMacros found_;
};

ClockMacros scan_clock_macros(std::string_view text);

// The vector code the scan runs on: the last of `available_scan_kernels` (the best this
// processor has) is used; tests run every one.
enum class ScanKernel { Generic, Avx2, Avx512 };
std::span<const ScanKernel> available_scan_kernels();
ClockMacros scan_clock_macros(std::string_view text, ScanKernel kernel);

// Whether the compiler puts the time SOURCE_DATE_EPOCH names in place of the clock for
// `__DATE__` and `__TIME__`: GCC does; Clang and the others tried ignore the variable.
enum class SourceDateEpoch { Honoured, Ignored };

// Whether a compile's output depends on when it ran, given the clock macros its source and its
// non-system headers name together, the SOURCE_DATE_EPOCH the compiler sees (none when unset)
// and whether the compiler honours it. `__TIMESTAMP__` always does (it is the source's
// modification time, whatever the variable says); `__DATE__` and `__TIME__` do unless a
// honoured SOURCE_DATE_EPOCH holds a decimal number. Such a compile must not be stored.
bool output_depends_on_clock(ClockMacros named, std::optional<std::string_view> source_date_epoch,
                             SourceDateEpoch compiler);

} // namespace kestrum_hash
