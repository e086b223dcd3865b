// FingerprintError: the fingerprint component's failures, each with its fixed display text.
// Plain value.
#pragma once

#include <string>

#include <fmt/format.h>

#include "kestrum-core/path.hpp"
#include "platform/io_error.hpp"

namespace kestrum_fingerprint {

struct FingerprintError {
  enum class Kind {
    Io,            // "I/O error: {}"
    Json,          // "JSON error: {}"
    Scan,          // "scan error in {}: {}" (path, message)
    NoPendingData, // "no pending data for {}: run `check` before `mark-success`/`mark-failure`"
  };

  Kind kind = Kind::Io;
  platform::IoError io;              // Io
  kestrum_core::NormalizedPath path; // Scan, NoPendingData
  std::string text;                  // Json: the JSON error; Scan: the message

  static FingerprintError from_io(platform::IoError e) {
    return FingerprintError{Kind::Io, std::move(e), {}, {}};
  }
  static FingerprintError json(std::string t) {
    return FingerprintError{Kind::Json, {}, {}, std::move(t)};
  }
  static FingerprintError scan(kestrum_core::NormalizedPath p, std::string message) {
    return FingerprintError{Kind::Scan, {}, std::move(p), std::move(message)};
  }
  static FingerprintError no_pending_data(kestrum_core::NormalizedPath p) {
    return FingerprintError{Kind::NoPendingData, {}, std::move(p), {}};
  }

  std::string message() const;
};

} // namespace kestrum_fingerprint

template <>
struct fmt::formatter<kestrum_fingerprint::FingerprintError> : fmt::formatter<std::string> {
  auto format(const kestrum_fingerprint::FingerprintError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
