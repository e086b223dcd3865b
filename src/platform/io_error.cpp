#include "platform/io_error.hpp"

#include <cstring>

namespace platform {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

std::string IoError::message() const {
  switch (kind) {
  case Kind::Os:
    return fmt::format("{} (os error {})", os_error_text(code), code);
  case Kind::UnexpectedEof:
    return "unexpected end of file";
  case Kind::WriteZero:
    return "write zero";
  case Kind::Other:
    break;
  }
  return text;
}

} // namespace platform
