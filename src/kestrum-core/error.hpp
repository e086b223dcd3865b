// The core error of the file-state components: a fixed kind with its display text. Plain value.
// Only the kinds some code produces are here; a kind comes back with its first producer.
#pragma once

#include <string>

#include <fmt/format.h>

#include "platform/io_error.hpp"

namespace kestrum_core {

struct Error {
  enum class Kind {
    Io,           // "I/O error: {}"
    FileNotFound, // "file not found: {}" (the path, ill-formed bytes replaced)
  };

  Kind kind = Kind::Io;
  platform::IoError io; // Kind::Io
  std::string path;     // FileNotFound: the path bytes

  static Error from_io(platform::IoError e) { return Error{Kind::Io, std::move(e), {}}; }
  static Error file_not_found(std::string path) {
    return Error{Kind::FileNotFound, {}, std::move(path)};
  }

  std::string message() const;
};

} // namespace kestrum_core

template <> struct fmt::formatter<kestrum_core::Error> : fmt::formatter<std::string> {
  auto format(const kestrum_core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
