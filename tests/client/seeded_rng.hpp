// A seeded generator that gives the same numbers on every machine and library (the standard
// distributions do not): splitmix64. The tree generators and the fuzz driver use it so that a
// seed names one tree or one input stream. A value belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrum_test_client {

class SeededRng {
public:
  explicit SeededRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  int below(int n) { return static_cast<int>(below(static_cast<std::size_t>(n))); }
  bool coin() { return (next() & 1) != 0; }

private:
  std::uint64_t state_;
};

} // namespace kestrum_test_client
