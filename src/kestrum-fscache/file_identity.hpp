// FileIdentity: a file as one stat saw it, or that it was absent. A decision resting on the file
// (a fast path's, a tool's recorded identity) is trusted only while a new stat finds the same
// identity. A plain value; any thread.
#pragma once

#include <optional>

#include "kestrum-core/path.hpp"
#include "kestrum-fscache/env.hpp"

namespace kestrum_fscache {

struct FileIdentity {
  kestrum_core::NormalizedPath path;
  std::optional<FileStamp> stamp; // none: no file was there
  // False when the file changed while it was read: no decision may rest on it.
  bool usable = true;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

} // namespace kestrum_fscache
