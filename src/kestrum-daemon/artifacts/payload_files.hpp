// Payload files: one file per artifact output in the artifacts directory, named "{key}_{i}" and
// holding the output's bytes and nothing else. A payload is written to a fresh temporary file
// "{key}_{i}.tmp.{pid}.{n}" (created exclusively), given its mode, synced and renamed over the
// final name, so that a reader sees either the old file whole or the new one whole, and a file
// hard-linked to an earlier payload (a restored build output) is never written through. A
// payload is read back only when it is a regular file of exactly the recorded length; opening
// never follows a symbolic link and never blocks on a FIFO.
// Thread-safety: free functions on the file system, callable from any thread (they block: use
// them from the blocking pool or the data-parallel pool, never on a runtime thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "kestrum-core/path.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::artifacts {

using kestrum_core::NormalizedPath;

// Mode of a payload written without a known mode: 0666 before the umask.
inline constexpr std::uint32_t kDefaultPayloadMode = 0666;

struct PayloadWriteError {
  NormalizedPath path; // the payload's final path
  platform::IoError io;
};

// Writes `bytes` as payload `position` of `key` (a record key, see kestrum_artifact). `mode`
// (permission bits) is set exactly; without one the file gets 0666 less the umask. The final
// name appears only once every byte is on disk; on failure nothing under that name changes and
// the temporary file is removed. `written`, when given, receives the final file's `lstat`.
std::expected<void, PayloadWriteError> write_payload(const NormalizedPath& dir,
                                                     std::string_view key, std::size_t position,
                                                     const platform::SharedBytes& bytes,
                                                     std::optional<std::uint32_t> mode,
                                                     struct stat* written = nullptr);

// The payload's bytes when "{dir}/{key}_{position}" is a regular file (not followed through a
// symbolic link) of exactly `size` bytes; none otherwise, without blocking. `seen`, when given,
// receives the file's `fstat` from before the read.
std::optional<platform::SharedBytes> read_payload(const NormalizedPath& dir, std::string_view key,
                                                  std::size_t position, std::uint64_t size,
                                                  struct stat* seen = nullptr);

// Whether `path` is a regular file (not followed through a symbolic link) of `size` bytes that
// hash to `hash`, read without keeping the bytes; `seen` receives its `fstat` from before the read.
bool file_holds(const NormalizedPath& path, std::uint64_t size,
                const kestrum_hash::ContentHash& hash, struct stat& seen);

// Whether the payload already lies in place: a regular file (not a link) of `size` bytes.
bool payload_in_place(const NormalizedPath& dir, std::string_view key, std::size_t position,
                      std::uint64_t size);

// The process id in a temporary payload name "{key}_{i}.tmp.{pid}.{n}", none for other names.
std::optional<std::uint32_t> temporary_payload_pid(std::string_view file_name);

} // namespace kestrum_daemon::artifacts
