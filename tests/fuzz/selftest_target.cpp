// A target that fails on purpose, for the driver's own test: any input holding a 0xff byte fails
// the way FUZZ_SELFTEST_MODE names ("overflow": a sanitizer report, "throw": an escaping
// exception, "check": a failed property).
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_target.hpp"

namespace kestrum_fuzz {

TargetInfo target_info() {
  return {"selftest", GateSpec{Gate::None}, {Bytes(8, 0)}};
}

} // namespace kestrum_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || !std::memchr(data, 0xff, size)) return 0;
  const char* mode = std::getenv("FUZZ_SELFTEST_MODE");
  const std::string m = mode ? mode : "";
  if (m == "throw") throw std::runtime_error("thrown by the target");
  if (m == "check") kestrum_fuzz::fuzz_check(false, "no 0xff byte");
  volatile std::uint8_t* heap = new std::uint8_t[size];
  std::memcpy(const_cast<std::uint8_t*>(heap), data, size);
  const int past = heap[size]; // one past the end
  delete[] heap;
  return past;
}
