// ArtifactIndex: the stored record of one cached artifact (output names and sizes, the tool's
// standard output and error, exit code, total size, time stored, and optionally the outputs'
// permission bits, the dependency texts and the content hash of every payload), with its exact
// byte encoding, and the checks a record key must pass before
// it names a file. The byte layout is in docs/formats.md ("Artifact index record").
//
// The records are kept by `ArtifactStore` (store.hpp) in the table "artifacts" of "index.vora".
//
// Thread-safety: a record is immutable after construction and may be read from any thread; its
// shared fields are reference-counted and never change. The functions here are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-hash/content_hash.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_artifact {

using platform::SharedBytes;

// The 8 bytes that open the optional trailer of permission bits after the seventh field.
inline constexpr std::string_view kModesMarker{"kmodes\0\1", 8};
// The 8 bytes that open the optional trailer of dependency texts, after the mode trailer (or after
// the seventh field when there is none).
inline constexpr std::string_view kDepsMarker{"kdeps\0\0\1", 8};
// The 8 bytes that open the trailer of payload hashes, after the dependency trailer (or after the
// one before it when there is none). A record without it was written by an older daemon: its
// payload files cannot be checked, so no hit may rest on it.
inline constexpr std::string_view kHashesMarker{"khash\0\0\1", 8};
// The permission bits a stored mode may carry (`st_mode & 0777`).
inline constexpr std::uint32_t kModeMask = 0777;

// Why a stored value does not decode. The text is for diagnostics only.
struct IndexDecodeError {
  std::string text;
  std::string message() const { return "undecodable artifact index record: " + text; }
};

struct ArtifactIndex {
  std::shared_ptr<const std::vector<std::string>> output_names =
      std::make_shared<const std::vector<std::string>>();
  std::vector<std::uint64_t> output_sizes;
  SharedBytes stdout_bytes;
  SharedBytes stderr_bytes;
  std::int32_t exit_code = 0;
  std::uint64_t total_size = 0;     // sum of output_sizes, modulo 2^64
  std::uint64_t stored_at_secs = 0; // seconds since the epoch when built; 0 before the epoch
  // Permission bits of each output (parallel to output_names), when they were known.
  std::optional<std::vector<std::uint32_t>> output_modes;
  // The compile's dependencies as its compiler wrote them in its dependency output (unescaped, in
  // the compiler's order, the source first), kept for lines that ask for a depfile: a hit writes
  // that file again. Absent for artifacts of lines that asked for none.
  std::optional<std::vector<std::string>> dependencies;
  // The BLAKE3 hash of each output's bytes (parallel to output_names): a payload read back from
  // its file is served only when it hashes to this. Absent in records of older daemons and while
  // a fresh artifact's payloads are still only in memory.
  std::optional<std::vector<kestrum_hash::ContentHash>> payload_hashes;

  // Builds a record stamped with the current wall-clock time. `modes`, when given, must hold one
  // entry per name; each is masked to its permission bits.
  static ArtifactIndex create(std::vector<std::string> names, std::vector<std::uint64_t> sizes,
                              SharedBytes stdout_bytes, SharedBytes stderr_bytes,
                              std::int32_t exit_code,
                              std::optional<std::vector<std::uint32_t>> modes = std::nullopt);

  std::size_t encoded_size() const;
  // Writes exactly `encoded_size()` bytes into `out`, which must be that long.
  void encode_into(std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> encode() const;
  static std::expected<ArtifactIndex, IndexDecodeError> decode(std::span<const std::uint8_t> bytes);

  std::size_t output_count() const { return output_names->size(); }
  // Whether the mode trailer is written: modes known and at least one output.
  bool stores_modes() const { return output_modes.has_value() && !output_names->empty(); }
  // Whether every payload has its hash: the payload files can be checked.
  bool verifiable() const {
    return payload_hashes.has_value() && payload_hashes->size() == output_count();
  }
  // Sets `payload_hashes` to the hashes of `payloads` (one per output, in order).
  void seal_payloads(std::span<const SharedBytes> payloads);
};

// A key the store and the migration accept: non-empty, without "/" or NUL, so that "{key}_{i}"
// is one file name inside the artifacts directory.
bool is_record_key(std::string_view key);
// A key as the request handlers make them: exactly 64 lower-case hexadecimal digits. Writing and
// reading payload files takes only these.
bool is_handler_key(std::string_view key);

// The payload file name of output `position`: "{key}_{position}".
std::string payload_file_name(std::string_view key, std::size_t position);

} // namespace kestrum_artifact
