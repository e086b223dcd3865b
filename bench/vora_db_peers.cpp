/*
 * Puts three embedded key-value stores behind the same insert, read and scan calls, so one
 * benchmark loop can time each of them. peers() pairs a name with an opener and a file lister; the
 * opener builds an engine that keeps its database open until it is destroyed. Reads return byte
 * counts, which makes results comparable across engines. A failed check prints a message and ends
 * the process, so callers have no error to handle.
 */
#include "vora_db_peers.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>

#include "vora/db.hpp"

namespace vora_db_bench {

namespace {

namespace fs = std::filesystem;

// std::exit does not unwind the stack, so an engine or transaction held by a caller is not
// destroyed and database files can stay behind.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vora_db_bench: %s\n", what.c_str());
  std::exit(1);
}
// Moves the value out, so move-only results work too; vora::Error turns the differing error types
// into one that has a message.
template <class T, class E> T must(std::expected<T, E> e, const char* what) {
  if (!e) fail(std::string(what) + ": " + vora::Error(e.error()).message());
  return std::move(*e);
}
template <class E> void must(std::expected<void, E> e, const char* what) {
  if (!e) fail(std::string(what) + ": " + vora::Error(e.error()).message());
}
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr vora::TableDefinition<vora::StrKey, vora::Bytes> kTable{"artifacts"};

class Vora final : public Engine {
public:
  explicit Vora(const fs::path& path) : db_(must(vora::Database::create(path), "open vora")) {}
  void insert_one(const Entry& e) override { insert_batch({e}); }
  void insert_batch(const std::vector<Entry>& entries) override {
    auto tx = must(db_.begin_write(), "begin_write");
    {
      // The inner block destroys the table handle before commit is called on the transaction it
      // came from.
      auto table = must(tx.open_table(kTable), "open_table");
      for (const auto& [k, v] : entries) must(table.insert(k, bytes_of(v)), "insert");
    }
    must(tx.commit(), "commit");
  }
  std::size_t read_keys(const std::vector<std::string>& keys) override {
    auto tx = must(db_.begin_read(), "begin_read");
    auto table = must(tx.open_table(kTable), "open_table");
    std::size_t bytes = 0;
    for (const auto& k : keys)
      if (auto v = must(table.get(k), "get")) bytes += v->value().size();
    return bytes;
  }
  std::size_t scan() override {
    auto tx = must(db_.begin_read(), "begin_read");
    auto table = must(tx.open_table(kTable), "open_table");
    auto range = must(table.range(), "range");
    std::size_t bytes = 0;
    while (auto e = must(range.next(), "next")) bytes += e->key().size() + e->value().size();
    return bytes;
  }

private:
  vora::Database db_;
};

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) fail(fmt::format("{}: {}", what, mdb_strerror(rc)));
}

class Lmdb final : public Engine {
public:
  explicit Lmdb(const fs::path& path) {
    lmdb_check(mdb_env_create(&env_), "mdb_env_create");
    // Caps how large the database can grow: 4 << 30 is 4,294,967,296 bytes, or 4 GiB. Beyond that
    // mdb_put fails and lmdb_check ends the run.
    lmdb_check(mdb_env_set_mapsize(env_, std::size_t{4} << 30), "mdb_env_set_mapsize");
    // MDB_NOSUBDIR makes the path the data file itself instead of a directory and puts the lock
    // file beside it, which lmdb_files relies on.
    lmdb_check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    // A null name opens the unnamed main database. Later transactions can use the handle once this
    // one has committed, so the constructor commits before returning.
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() override { mdb_env_close(env_); }
  void insert_one(const Entry& e) override { insert_batch({e}); }
  void insert_batch(const std::vector<Entry>& entries) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    for (const auto& [k, v] : entries) {
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val value{v.size(), const_cast<char*>(v.data())};
      lmdb_check(mdb_put(txn, dbi_, &key, &value, 0), "mdb_put");
    }
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  std::size_t read_keys(const std::vector<std::string>& keys) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::size_t bytes = 0;
    for (const auto& k : keys) {
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val value;
      if (mdb_get(txn, dbi_, &key, &value) == MDB_SUCCESS) bytes += value.mv_size;
    }
    mdb_txn_abort(txn);
    return bytes;
  }
  std::size_t scan() override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_cursor* cursor = nullptr;
    lmdb_check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
    MDB_val key;
    MDB_val value;
    std::size_t bytes = 0;
    // On an empty database MDB_FIRST already reports not found, so the body does not run and the
    // result is 0.
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT))
      bytes += key.mv_size + value.mv_size;
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return bytes;
  }

private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class Sqlite final : public Engine {
public:
  Sqlite(const fs::path& path, const char* synchronous) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec(fmt::format("PRAGMA synchronous={}", synchronous));
    // WITHOUT ROWID keeps rows in the primary key's own tree, so the ordered scan needs no sort.
    // The table must exist before the statements below are prepared, as preparing resolves its
    // names.
    exec("CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID");
    insert_ = prepare("INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)");
    get_ = prepare("SELECT v FROM kv WHERE k = ?");
    scan_ = prepare("SELECT k, v FROM kv ORDER BY k");
  }
  ~Sqlite() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto* s : {insert_, get_, scan_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void insert_one(const Entry& e) override { put(e); }
  void insert_batch(const std::vector<Entry>& entries) override {
    exec("BEGIN");
    for (const auto& e : entries) put(e);
    exec("COMMIT");
  }
  std::size_t read_keys(const std::vector<std::string>& keys) override {
    // Without the explicit transaction each lookup would open and close a read transaction of its
    // own.
    exec("BEGIN");
    std::size_t bytes = 0;
    for (const auto& k : keys) {
      sqlite3_bind_text(get_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(get_) == SQLITE_ROW) bytes += sqlite3_column_bytes(get_, 0);
      // The reset must come before the next bind, which SQLite rejects on a statement that was
      // stepped and not reset.
      sqlite3_reset(get_);
    }
    exec("COMMIT");
    return bytes;
  }
  std::size_t scan() override {
    std::size_t bytes = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW)
      bytes += sqlite3_column_bytes(scan_, 0) + sqlite3_column_bytes(scan_, 1);
    sqlite3_reset(scan_);
    return bytes;
  }

private:
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      fail(fmt::format("{}: {}", sql, error ? error : "?"));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    return s;
  }
  void put(const Entry& e) {
    // SQLITE_STATIC makes SQLite keep the pointers instead of copying, so e must live until the
    // step is done; the next put binds new ones before it steps again.
    sqlite3_bind_text(insert_, 1, e.first.data(), static_cast<int>(e.first.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, e.second.data(), static_cast<int>(e.second.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("sqlite insert");
    sqlite3_reset(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

std::vector<fs::path> one_file(const fs::path& path) {
  return {path};
}
// For x.db this gives x.db and x.db-lock, the name LMDB uses under MDB_NOSUBDIR.
std::vector<fs::path> lmdb_files(const fs::path& path) {
  return {path, fs::path(path.string() + "-lock")};
}
// WAL mode keeps its log and the log's shared-memory index beside the database, so a fresh start
// has to remove them too.
std::vector<fs::path> sqlite_files(const fs::path& path) {
  return {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm")};
}

} // namespace

// The openers capture nothing, so they convert to the plain function pointers in Peer. The two
// SQLite entries differ in the synchronous text alone: in WAL mode FULL syncs the log at each
// commit, while NORMAL leaves syncing to checkpoints.
std::vector<Peer> peers() {
  return {
      {"vora",
       [](const fs::path& p) -> std::unique_ptr<Engine> { return std::make_unique<Vora>(p); },
       one_file},
      {"LMDB",
       [](const fs::path& p) -> std::unique_ptr<Engine> { return std::make_unique<Lmdb>(p); },
       lmdb_files},
      {"SQLite FULL",
       [](const fs::path& p) -> std::unique_ptr<Engine> {
         return std::make_unique<Sqlite>(p, "FULL");
       },
       sqlite_files},
      {"SQLite NORMAL",
       [](const fs::path& p) -> std::unique_ptr<Engine> {
         return std::make_unique<Sqlite>(p, "NORMAL");
       },
       sqlite_files},
  };
}

} // namespace vora_db_bench
