// ArtifactStore: the artifact index, one `vora` database file ("index.vora") with one table
// "artifacts" from a record key (text) to an encoded `ArtifactIndex` (bytes). Every operation is
// one transaction of its own: writes commit durably before they return, reads see the last
// commit. The file stays locked for the store's life; a second store on the same file, in this
// process or another, fails to open with `DatabaseAlreadyOpen`.
// Thread-safety: every member may be called from any thread at once. Writers run one at a time
// (a write waits for the running one); readers never wait. Calls block on file I/O: run them
// on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-artifact/artifact_index.hpp"
#include "vora/db.hpp"
#include "vora/error.hpp"

namespace kestrum_artifact {

class ArtifactStore {
public:
  // Creates the file when missing (never truncating it), opens it with crash recovery when it
  // needs it, and makes sure the table exists. A table "artifacts" of other types is
  // `TableTypeMismatch`.
  static std::expected<ArtifactStore, vora::Error> open(const std::filesystem::path& path);

  // Stores `record` under `key`, replacing an older record of that key.
  std::expected<void, vora::Error> insert(std::string_view key, const ArtifactIndex& record);
  // Whether a record is stored under `key` (undecodable or not).
  std::expected<bool, vora::Error> contains(std::string_view key) const;
  // Every record that decodes and whose key names files safely (`is_record_key`), in ascending
  // key order; others are skipped silently. A failure to read ends the call with its error.
  std::expected<std::vector<std::pair<std::string, ArtifactIndex>>, vora::Error> load_all() const;
  // Removes the records of `keys` in one transaction; how many of them were stored.
  std::expected<std::uint64_t, vora::Error> remove(std::span<const std::string> keys);
  // Removes every record; how many there were.
  std::expected<std::uint64_t, vora::Error> clear();

  // Whether the path no longer names the file this store has open (it was removed or replaced
  // under a running daemon: what is written now would be lost with the process).
  bool file_replaced() const;
  // Opens the path anew (an empty index when the file is gone) in place of the file held; calls
  // running meanwhile finish on the old file first.
  std::expected<void, vora::Error> reopen();

private:
  struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
  };
  ArtifactStore(std::unique_ptr<vora::Database> db, std::filesystem::path path, FileId id)
      : db_(std::move(db)), path_(std::move(path)), id_(id),
        mu_(std::make_unique<std::shared_mutex>()) {}
  static std::optional<FileId> id_of(const std::filesystem::path& path);

  std::unique_ptr<vora::Database> db_; // under `mu_`: shared to use, exclusive to replace
  std::filesystem::path path_;
  FileId id_; // under `mu_`
  std::unique_ptr<std::shared_mutex> mu_;
};

// Whether an error of `ArtifactStore::open` says the file itself is damaged (no database file,
// a broken header or tree, a format too old to read), as opposed to a file that is busy,
// unreachable or holds a table of another kind.
bool is_damaged_index(const vora::Error& error);

} // namespace kestrum_artifact
