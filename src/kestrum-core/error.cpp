#include "kestrum-core/error.hpp"

#include "platform/utf8.hpp"

namespace kestrum_core {

std::string Error::message() const {
  switch (kind) {
  case Kind::Io:
    return "I/O error: " + io.message();
  case Kind::Ipc:
    return "IPC error: " + text;
  case Kind::Protocol:
    return "protocol error: " + text;
  case Kind::Cache:
    return "cache error: " + text;
  case Kind::FileNotFound:
    return "file not found: " + platform::utf8_lossy(text);
  case Kind::DaemonNotRunning:
    return "daemon not running";
  case Kind::DaemonAlreadyRunning:
    return "daemon already running";
  case Kind::Config:
    return "configuration error: " + text;
  }
  return {};
}

} // namespace kestrum_core
