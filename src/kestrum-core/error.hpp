// The core error of the file-state components: a fixed kind with its display text. Plain value.
#pragma once

#include <string>

#include <fmt/format.h>

#include "platform/io_error.hpp"

namespace kestrum_core {

struct Error {
  enum class Kind {
    Io,                   // "I/O error: {}"
    Ipc,                  // "IPC error: {}"
    Protocol,             // "protocol error: {}"
    Cache,                // "cache error: {}"
    FileNotFound,         // "file not found: {}" (the path, ill-formed bytes replaced)
    DaemonNotRunning,     // "daemon not running"
    DaemonAlreadyRunning, // "daemon already running"
    Config,               // "configuration error: {}"
  };

  Kind kind = Kind::Io;
  platform::IoError io; // Kind::Io
  std::string text;     // Ipc, Protocol, Cache, Config: the detail; FileNotFound: the path bytes

  static Error from_io(platform::IoError e) { return Error{Kind::Io, std::move(e), {}}; }
  static Error ipc(std::string t) { return Error{Kind::Ipc, {}, std::move(t)}; }
  static Error protocol(std::string t) { return Error{Kind::Protocol, {}, std::move(t)}; }
  static Error cache(std::string t) { return Error{Kind::Cache, {}, std::move(t)}; }
  static Error file_not_found(std::string path) {
    return Error{Kind::FileNotFound, {}, std::move(path)};
  }
  static Error daemon_not_running() { return Error{Kind::DaemonNotRunning, {}, {}}; }
  static Error daemon_already_running() { return Error{Kind::DaemonAlreadyRunning, {}, {}}; }
  static Error config(std::string t) { return Error{Kind::Config, {}, std::move(t)}; }

  std::string message() const;
};

} // namespace kestrum_core

template <> struct fmt::formatter<kestrum_core::Error> : fmt::formatter<std::string> {
  auto format(const kestrum_core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
