/*
 * Fills buffers from `getrandom`, looping until every byte is written, since one call may be
 * interrupted or return fewer bytes than asked.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "platform/io_error.hpp"
#include "platform/panic.hpp"

namespace platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("getrandom failed: " + IoError::last().message());
    }
    // With 8 bytes wanted and 5 returned, the next call asks for 3 at offset 5.
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

} // namespace platform
