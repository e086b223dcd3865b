// What a fingerprint records of each input file: its content hash and the stamp that proves the
// file unchanged since, and how one look at a file (stat, then hash) makes such a record. Pure
// functions over the file-state seam `kestrum_fscache::Env`; callable from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kestrum-fscache/env.hpp"
#include "platform/io_error.hpp"

namespace kestrum_fingerprint {

struct FileFingerprint {
  std::string hash_hex; // empty when the file could not be hashed
  // None when the stat failed, or when the file may still be rewritten under the times it had:
  // then no later stat proves it unchanged and the next comparison hashes it again.
  std::optional<kestrum_fscache::FileStamp> stamp;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// One stat of a path, with the file clock read just before it.
struct FileLook {
  std::expected<kestrum_fscache::FileStat, platform::IoError> stat;
  kestrum_fscache::FileTime at;
};

FileLook look_at(kestrum_fscache::Env& env, const std::string& path);

// The stat said the path does not exist.
bool is_gone(const FileLook& look);

// Whether `look` proves the recorded file unchanged: a successful stat with the recorded stamp.
bool proves_unchanged(const FileFingerprint& recorded, const FileLook& look);

// The record of `path` as `look` found it: its stamp when settled, and its hash when the stat
// showed a regular file. Anything else (a named pipe, a device) is never opened, so a reader
// never waits on it; without a hash it counts as changed wherever it is compared.
FileFingerprint record_after(kestrum_fscache::Env& env, const std::string& path,
                             const FileLook& look);

// Looks at `path` and records it. The stat comes before the hash: a write after the stat then
// shows as a moved stamp next time.
FileFingerprint record_file(kestrum_fscache::Env& env, const std::string& path);

} // namespace kestrum_fingerprint
