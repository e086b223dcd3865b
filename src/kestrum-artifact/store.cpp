/*
 * Keeps encoded artifact records in one database table, with a transaction for each operation.
 * Writes go through `in_write`, which commits only when the change succeeded; reads open the table
 * in a read transaction. The mutex guards the `db_` pointer and the file id, not the table:
 * operations hold it shared, and `reopen` holds it alone while it swaps the database. A failed
 * `reopen` leaves `db_` null, which the operations check before using it.
 */
#include "kestrum-artifact/store.hpp"

#include <sys/stat.h>

#include "vora/types.hpp"

namespace kestrum_artifact {

namespace {

constexpr vora::TableDefinition<vora::StrKey, vora::Bytes> kArtifacts{"artifacts"};

// Turns the error of any result into `vora::Error`, so callers can pass on failures of different
// types alike. `e` must hold an error; reading it from a success is undefined.
template <class T, class E> std::unexpected<vora::Error> failed(const std::expected<T, E>& e) {
  return std::unexpected(vora::Error(e.error()));
}

// One write transaction on the table: `change(table)` then the commit. The table is released
// before the commit, as the engine asks.
template <class Change>
auto in_write(const vora::Database& db, Change change) -> std::expected<
    typename std::invoke_result_t<Change&, vora::Table<vora::StrKey, vora::Bytes>&>::value_type,
    vora::Error> {
  using Result =
      typename std::invoke_result_t<Change&, vora::Table<vora::StrKey, vora::Bytes>&>::value_type;
  auto tx = db.begin_write();
  if (!tx) return failed(tx);
  // Declared outside the block so that the outcome outlives the table, which must be gone before
  // the commit.
  std::expected<Result, vora::Error> result;
  {
    auto table = tx->open_table(kArtifacts);
    if (!table) return failed(table);
    result = change(*table);
  }
  if (!result) return result; // the transaction rolls back when released
  // A failed commit replaces the result, so a caller never receives a count for changes that were
  // not stored.
  if (auto committed = tx->commit(); !committed) return failed(committed);
  return result;
}

// A store whose file could not be opened again after it was removed.
std::unexpected<vora::Error> no_index() {
  return std::unexpected(vora::Error(
      vora::StorageError::io(platform::IoError::other("the index file could not be made again"))));
}

} // namespace

std::expected<ArtifactStore, vora::Error> ArtifactStore::open(const std::filesystem::path& path) {
  auto db = vora::Database::create(path);
  if (!db) return failed(db);
  // If the file's id cannot be read, it stays 0/0, which matches no answer of `id_of`;
  // `file_replaced` then says true until a `reopen` records a real id.
  ArtifactStore store(std::make_unique<vora::Database>(std::move(*db)), path,
                      id_of(path).value_or(FileId{}));
  // The change does nothing: opening the table in a write transaction is what creates it, and the
  // read paths rely on it being there.
  auto made = in_write(*store.db_, [](auto&) -> std::expected<bool, vora::Error> { return true; });
  if (!made) return std::unexpected(made.error());
  return store;
}

std::expected<void, vora::Error> ArtifactStore::insert(std::string_view key,
                                                       const ArtifactIndex& record) {
  // Shared even though this writes: the lock only keeps `reopen` from taking the database away
  // during the call.
  const std::shared_lock in_use(*mu_);
  if (!db_) return no_index();
  // Encoded before the transaction begins, so other writers do not wait for it.
  const std::vector<std::uint8_t> bytes = record.encode();
  auto done = in_write(*db_, [&](auto& table) -> std::expected<bool, vora::Error> {
    // The old value's guard is released at once, which discards it.
    auto replaced = table.insert(key, bytes);
    if (!replaced) return failed(replaced);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, vora::Error> ArtifactStore::contains(std::string_view key) const {
  const std::shared_lock in_use(*mu_);
  if (!db_) return no_index();
  auto tx = db_->begin_read();
  if (!tx) return failed(tx);
  auto table = tx->open_table(kArtifacts);
  if (!table) return failed(table);
  auto found = table->get(key);
  if (!found) return failed(found);
  return found->has_value();
}

std::expected<std::vector<std::pair<std::string, ArtifactIndex>>, vora::Error>
ArtifactStore::load_all() const {
  const std::shared_lock in_use(*mu_);
  if (!db_) return no_index();
  auto tx = db_->begin_read();
  if (!tx) return failed(tx);
  auto table = tx->open_table(kArtifacts);
  if (!table) return failed(table);
  auto range = table->range();
  if (!range) return failed(range);
  std::vector<std::pair<std::string, ArtifactIndex>> out;
  // An upper bound, as skipped entries leave room unused.
  out.reserve(table->len());
  for (;;) {
    auto entry = range->next();
    if (!entry) return failed(entry);
    if (!entry->has_value()) break;
    const auto key_bytes = (*entry)->key();
    auto key = vora::StrKey::from_bytes(key_bytes);
    // A bad key or value passes over this entry alone, so one damaged record does not hide the
    // others.
    if (!key || !is_record_key(*key)) continue;
    auto record = ArtifactIndex::decode((*entry)->value());
    if (!record) continue;
    // The key is copied because the entry it was read from ends with this turn of the loop.
    out.emplace_back(std::string(*key), std::move(*record));
  }
  return out;
}

std::expected<std::uint64_t, vora::Error> ArtifactStore::remove(std::span<const std::string> keys) {
  const std::shared_lock in_use(*mu_);
  if (!db_) return no_index();
  // Nothing to remove, so no write transaction is started or committed.
  if (keys.empty()) return std::uint64_t{0};
  return in_write(*db_, [&](auto& table) -> std::expected<std::uint64_t, vora::Error> {
    std::uint64_t removed = 0;
    for (const std::string& key : keys) {
      auto old = table.remove(key);
      if (!old) return failed(old);
      // A key listed twice counts once, since the second removal finds nothing. An error at any
      // key drops the removals before it too, because `in_write` then does not commit.
      if (old->has_value()) ++removed;
    }
    return removed;
  });
}

std::expected<std::uint64_t, vora::Error> ArtifactStore::clear() {
  const std::shared_lock in_use(*mu_);
  if (!db_) return no_index();
  return in_write(*db_, [](auto& table) -> std::expected<std::uint64_t, vora::Error> {
    // Read before the table is emptied, and in the same transaction, so no other write can come
    // between the count and the clearing.
    const std::uint64_t count = table.len();
    auto emptied = table.clear();
    if (!emptied) return failed(emptied);
    return count;
  });
}

std::optional<ArtifactStore::FileId> ArtifactStore::id_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Inode numbers are unique only within one device, so both are needed.
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool ArtifactStore::file_replaced() const {
  const std::optional<FileId> now = id_of(path_);
  const std::shared_lock in_use(*mu_);
  // A missing file gives no id, and an empty optional is unequal to any id, so removal counts as
  // replacement.
  return now != id_;
}

std::expected<void, vora::Error> ArtifactStore::reopen() {
  // Waits until the calls holding the lock shared have finished, and keeps new ones out until the
  // swap is done.
  const std::unique_lock replacing(*mu_);
  // The old file is released first: a new open of this path would meet its lock.
  db_.reset();
  auto fresh = open(path_);
  // Until a later reopen succeeds, every call fails with `no_index`.
  if (!fresh) return std::unexpected(fresh.error());
  // Only the database and the id are taken over. Assigning the whole store would also replace
  // `mu_`, destroying the mutex that is locked here.
  db_ = std::move(fresh->db_);
  id_ = fresh->id_;
  return {};
}

bool is_damaged_index(const vora::Error& error) {
  // These two kinds are enough by themselves; an I/O error is judged below by its kind and by how
  // its text begins, so that check depends on the wording.
  if (error.is<vora::Corrupted>() || error.is<vora::UpgradeRequired>()) return true;
  // A file that is not a database (too short, no magic number: an interrupted creation).
  if (const auto* io = std::get_if<vora::Io>(&error.value))
    return io->error.kind == platform::IoError::Kind::Other &&
           io->error.text.starts_with("invalid data");
  // Anything else, such as a file locked by another store, is not taken as damage.
  return false;
}

} // namespace kestrum_artifact
