// I/O error values: an operating-system error number, a fixed kind with its own phrase, or a
// message made by the program. Plain values, safe to copy and use from any thread.
#pragma once

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace platform {

struct IoError {
  enum class Kind {
    Os,            // `code` holds the errno value
    UnexpectedEof, // "unexpected end of file"
    WriteZero,     // "write zero"
    Other,         // `text` holds the program's own message
  };

  Kind kind = Kind::Other;
  int code = 0;
  std::string text;

  static IoError from_errno(int err) { return IoError{Kind::Os, err, {}}; }
  // The current errno of the calling thread.
  static IoError last() { return from_errno(errno); }
  static IoError unexpected_eof() { return IoError{Kind::UnexpectedEof, 0, {}}; }
  static IoError write_zero() { return IoError{Kind::WriteZero, 0, {}}; }
  static IoError other(std::string message) { return IoError{Kind::Other, 0, std::move(message)}; }

  // True when this is the operating-system error `err`.
  bool is_os(int err) const { return kind == Kind::Os && code == err; }

  // "<system message> (os error N)", the kind's phrase, or the program's message.
  std::string message() const;
};

// The system's message for an errno value, without the "(os error N)" suffix.
std::string os_error_text(int err);

} // namespace platform

template <> struct fmt::formatter<platform::IoError> : fmt::formatter<std::string> {
  auto format(const platform::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
