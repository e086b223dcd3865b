// Shared by the B-tree benchmarks: 100,000 artifact-like entries (64 hex digit keys, 75-byte
// values, random order), a temporary folder removed at exit, a database file opened through the
// tree handles' stack, and the comparison peers std::map and LMDB loaded with the same entries.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <lmdb.h>

#include "vora/tree_store/btree.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"

namespace vora_bench {

using namespace vora::tree_store;
using page_store::CommitProtocol;
using page_store::SyncMode;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100000;

struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` overwrites the X's in place, so it needs this writable string, not a temporary's
    // `c_str()`.
    std::string tmpl = (fs::temp_directory_path() / "vora-btree-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Created on first call and removed by the static's destructor at normal exit; `std::abort` skips
// destructors, so a failed check leaves the folder behind.
inline TempDir& temp_dir() {
  static TempDir dir;
  return dir;
}

struct Entries {
  std::vector<std::string> keys, values;
};

// Built once on first call, so call it before starting a clock. The fixed seed repeats the same
// keys on every run of a binary; the four `rng()` calls may be evaluated in another order by
// another compiler.
inline const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kEntries; ++i) {
      out.keys.push_back(fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()));
      // Entry 0 is all 'a', entry 25 all 'z', entry 26 'a' again. Scans add the key length and
      // first value byte, so entry 0 gives 64 + 97 = 161.
      out.values.push_back(std::string(75, static_cast<char>('a' + i % 26)));
    }
    return out;
  }();
  return e;
}

// A view, not a copy: `s` must outlive it unchanged.
inline ByteSpan bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline const TreeType& text_tree() {
  static const TreeType t = TreeType::of<vora::StrKey, vora::Bytes>();
  return t;
}

inline std::shared_ptr<TransactionalMemory> open_db(const fs::path& path) {
  auto backend = page_store::file_backend::FileBackend::open(path.string());
  if (!backend) std::abort();
  auto mem = TransactionalMemory::open(
      std::make_unique<page_store::file_backend::FileBackend>(std::move(*backend)), {});
  if (!mem || !(*mem)->mark_recovery_required()) std::abort();
  return *mem;
}

// Inserts every entry through a write transaction's tree handle, recomputes the checksums and
// commits durably; returns the committed root.
inline std::optional<TreeRoot> vora_insert_all(const std::shared_ptr<TransactionalMemory>& mem) {
  auto tracker = std::make_shared<vora::TransactionTracker>(0);
  auto lease =
      std::make_shared<vora::TransactionLease>(vora::TransactionLease::start_write(tracker));
  // The tree starts from no root, so use a new file: entries committed earlier would not be in the
  // root committed here.
  BtreeMut tree(std::nullopt, lease, mem, std::make_shared<FreedPages>(),
                std::make_shared<AllocatedPages>(), text_tree());
  const auto& e = entries();
  for (std::size_t i = 0; i < kEntries; ++i)
    if (!tree.insert(bytes(e.keys[i]), bytes(e.values[i]))) std::abort();
  // Must follow the last insert, since the root it returns is the one committed.
  const auto root = tree.recompute_dirty_checksums();
  if (!root ||
      !mem->commit({*root, {}, {}}, *lease->id(), SyncMode::Full, CommitProtocol::OnePhase))
    std::abort();
  return *root;
}

// A read-only handle over the committed data root, as a read transaction makes it.
inline Btree committed_tree(const std::shared_ptr<TransactionalMemory>& mem) {
  // Takes the data root as it stands now, so the insert must have been committed before.
  auto tree =
      Btree::open(mem->get_data_root(), page_store::ReadHint::Committed, nullptr, mem, text_tree());
  if (!tree) std::abort();
  return std::move(*tree);
}

// Call `insert_all` before `scan`: it sets `dbi`, which stays valid for later transactions once
// its own commits.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const fs::path& dir) {
    fs::create_directories(dir);
    // The map size caps the database and is set before opening; the entries need about 100,000 *
    // 139 bytes = 13.9 MB. Flags of 0 keep LMDB's sync on commit, which makes it a fair peer for
    // `SyncMode::Full`.
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, std::size_t{1} << 30) != 0 ||
        mdb_env_open(env, dir.c_str(), 0, 0600) != 0)
      std::abort();
  }
  ~Lmdb() { mdb_env_close(env); }
  void insert_all() {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
      std::abort();
    const auto& e = entries();
    for (std::size_t i = 0; i < kEntries; ++i) {
      // `MDB_val` has no const form; with flags 0 `mdb_put` only reads these bytes, and replaces
      // the value of an existing key.
      MDB_val k{e.keys[i].size(), const_cast<char*>(e.keys[i].data())};
      MDB_val v{e.values[i].size(), const_cast<char*>(e.values[i].data())};
      if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  std::size_t scan() {
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 ||
        mdb_cursor_open(txn, dbi, &cursor) != 0)
      std::abort();
    std::size_t sum = 0;
    MDB_val k, v;
    // Any nonzero code ends the loop, the normal end being `MDB_NOTFOUND`. An early error gives a
    // smaller sum, which the scan benchmark catches by comparing it with the tree's.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
      sum += k.mv_size + static_cast<const unsigned char*>(v.mv_data)[0];
    // A read-only transaction does not free its cursors, so close this one explicitly.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return sum;
  }
};

// Copies the strings, leaving the shared entries intact for the other peers.
inline std::map<std::string, std::string> map_insert_all() {
  std::map<std::string, std::string> m;
  const auto& e = entries();
  for (std::size_t i = 0; i < kEntries; ++i) m.insert_or_assign(e.keys[i], e.values[i]);
  return m;
}

} // namespace vora_bench
