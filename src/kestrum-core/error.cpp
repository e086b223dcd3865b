/*
 * Builds the display text of an error from its kind; a value outside the enumerators gives an
 * empty string.
 */
#include "kestrum-core/error.hpp"

#include "platform/utf8.hpp"

namespace kestrum_core {

std::string Error::message() const {
  switch (kind) {
  case Kind::Io:
    return "I/O error: " + io.message();
  case Kind::FileNotFound:
    return "file not found: " + platform::utf8_lossy(path);
  }
  return {};
}

} // namespace kestrum_core
