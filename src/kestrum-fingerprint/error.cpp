/*
 * Builds the display text of a fingerprint failure from its kind, reading just the fields that
 * kind fills.
 */
#include "kestrum-fingerprint/error.hpp"

namespace kestrum_fingerprint {

std::string FingerprintError::message() const {
  switch (kind) {
  case Kind::Io:
    return "I/O error: " + io.message();
  case Kind::Json:
    return "JSON error: " + text;
  case Kind::Scan:
    return fmt::format("scan error in {}: {}", path, text);
  case Kind::NoPendingData:
    return fmt::format("no pending data for {}: run `check` before `mark-success`/`mark-failure`",
                       path);
  }
  // Reached only if `kind` holds none of the enumerators.
  return {};
}

} // namespace kestrum_fingerprint
