// Test helper: a database file (real, in memory, or on a crash-simulating disk) opened through
// the page manager with a transaction tracker, write transactions begun as the database handle
// will begin them, the repair through the database's tree walker, and an account of every page
// of the file. Single-threaded.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/vora/memory_backend.hpp"
#include "vora/page_bookkeeping.hpp"
#include "vora/transactions.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"
#include "vora/tree_store/page_store/repair.hpp"

namespace vora::testing {

using tree_store::ByteSpan;
using tree_store::PageNumber;
using tree_store::page_store::PageManagerOptions;
using tree_store::page_store::StorageBackend;
using tree_store::page_store::file_backend::CrashBackend;
using tree_store::page_store::file_backend::CrashDisk;

inline constexpr TableDefinition<StrKey, Bytes> kTextTable{"artifacts"};

inline ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string text_of(ByteSpan b) {
  return {b.begin(), b.end()};
}
template <class T, class E> T must(std::expected<T, E> e) {
  if (!e) throw std::runtime_error("unexpected error: " + Error(e.error()).message());
  return std::move(*e);
}
template <class E> void must(std::expected<void, E> e) {
  if (!e) throw std::runtime_error("unexpected error: " + Error(e.error()).message());
}

// How the file is stored.
enum class Medium { RealFile, CrashSimulated };

struct TxDb {
  Medium medium;
  std::filesystem::path path;
  std::shared_ptr<CrashDisk> disk = std::make_shared<CrashDisk>();
  PageManagerOptions options;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  bool repaired = false;

  TxDb(Medium m, std::uint32_t page_size, std::uint8_t format) : medium(m) {
    options.page_size = page_size;
    options.create_format = format;
    options.read_cache_bytes = 1 << 22;
    options.write_cache_bytes = 1 << 22;
    if (m == Medium::RealFile) {
      path = std::filesystem::temp_directory_path() /
             ("vora-tx-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
      std::filesystem::remove(path);
    }
    open();
  }
  ~TxDb() {
    try {
      close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "closing the database failed: " << e.what();
      tracker.reset();
      mem.reset();
    }
    if (medium == Medium::RealFile) std::filesystem::remove(path);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::unique_ptr<StorageBackend> backend() {
    if (medium == Medium::RealFile)
      return std::make_unique<tree_store::page_store::file_backend::FileBackend>(
          must(tree_store::page_store::file_backend::FileBackend::open(path.string())));
    return must(CrashBackend::create(disk));
  }
  // Opens the file, repairing it when it was not closed cleanly.
  void open(std::unique_ptr<StorageBackend> with = nullptr) {
    mem = must(TransactionalMemory::open(with ? std::move(with) : backend(), options));
    repaired = mem->needs_repair() ||
               (mem->file_format() == tree_store::page_store::FILE_FORMAT_VERSION3 &&
                !load_allocator_state());
    if (repaired) {
      auto walker = tree_store::database_reachable_pages();
      must(tree_store::page_store::repair_allocators(*mem, walker));
    }
    must(mem->mark_recovery_required());
    tracker = std::make_shared<TransactionTracker>(must(mem->get_last_committed_transaction_id()));
    // The opening check the database runs on its first write transaction.
    auto tx = begin();
    must(tx.check_page_lists());
    must(tx.abort());
  }
  // Format 3 keeps its allocators in "allocator_state": loads them when that table is current.
  bool load_allocator_state() {
    if (!mem->used_two_phase()) return false;
    auto freed = std::make_shared<tree_store::FreedPages>();
    auto allocated = std::make_shared<tree_store::AllocatedPages>();
    allocated->tracker = tree_store::page_store::PageTracker::closed();
    tree_store::TableTreeMut system(mem->get_system_root(), nullptr, mem, freed, allocated);
    auto d = must(system.get_table<AllocatorStateKeyType, Bytes>(tree_store::ALLOCATOR_STATE.name,
                                                                 tree_store::TableKind::Normal));
    if (!d) return false;
    tree_store::BtreeMut tree(d->root, nullptr, mem, freed, allocated,
                              tree_store::TreeType::of<AllocatorStateKeyType, Bytes>());
    tree_store::BtreeAllocatorStateTable table(tree);
    if (!must(mem->is_valid_allocator_state(table))) return false;
    must(mem->load_allocator_state(table));
    return true;
  }
  // A clean close as the database handle makes it: a last commit saves the allocators in
  // "allocator_state" (format 3 loads them from there; format 2 from its region headers).
  void close() {
    if (mem && !mem->needs_recovery()) {
      auto tx = try_begin();
      if (tx) {
        tx->set_save_allocator_state();
        must(tx->commit());
      }
    }
    tracker.reset();
    mem.reset();
  }
  void reopen() {
    close();
    open();
  }
  // The process dies with the file open (nothing more reaches the disk), then the power fails;
  // the file is opened again.
  void crash(tree_store::page_store::file_backend::LossMode mode) {
    disk->fail_after(0);
    tracker.reset();
    mem.reset();
    disk->power_loss(mode);
    open();
  }
  std::uint64_t file_length() {
    if (medium == Medium::RealFile) return std::filesystem::file_size(path);
    return disk->volatile_image().size();
  }

  std::expected<WriteTransaction, StorageError> try_begin() {
    return WriteTransaction::begin(tracker, mem, TransactionLease::start_write(tracker));
  }
  WriteTransaction begin() { return must(try_begin()); }

  // Writes `entries` into the table in one transaction and commits it.
  void put_all(const std::map<std::string, std::string>& entries,
               std::string_view table = kTextTable.name) {
    auto tx = begin();
    {
      auto t = must(tx.open_table(TableDefinition<StrKey, Bytes>{table}));
      for (const auto& [k, v] : entries) must(t.insert(k, bytes_of(v)));
    }
    must(tx.commit());
  }
  // The table's entries as the last commit has them, read in a write transaction then aborted.
  std::map<std::string, std::string> read_all(std::string_view table = kTextTable.name) {
    auto tx = begin();
    std::map<std::string, std::string> out;
    {
      auto snapshot = must(tree_of(tx, table));
      auto it = must(snapshot.range(tree_store::KeyRange::all()));
      while (auto e = must(it.next())) out.emplace(text_of(e->key()), text_of(e->value()));
    }
    must(tx.abort());
    return out;
  }
  // A read-only handle on a table as its transaction sees it (staged roots included).
  std::expected<tree_store::Btree, StorageError> tree_of(WriteTransaction& tx,
                                                         std::string_view table) {
    auto d = tx.state().table_tree->get_table_untyped(table, tree_store::TableKind::Normal);
    if (!d) return std::unexpected(StorageError::corrupted(d.error().message()));
    return tree_store::Btree::open(*d ? (*d)->root : std::nullopt,
                                   tree_store::page_store::ReadHint::Normal, tx.state().lease, mem,
                                   tree_store::TreeType::of<StrKey, Bytes>());
  }
};

// Every base page of the file is counted once: reached from the committed roots, listed in the
// freed tree or an unreachable-page table, free, or the free-index page of format 2. Returns
// what breaks that rule.
inline std::vector<std::string> page_account(TransactionalMemory& mem) {
  std::vector<std::string> problems;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> owner;
  auto claim = [&](PageNumber p, const std::string& who) {
    for (std::uint32_t i = 0; i < (1u << p.order); ++i) {
      const auto base = std::pair(p.region, (p.index << p.order) + i);
      if (auto [it, fresh] = owner.emplace(base, who); !fresh)
        problems.push_back(p.text() + " counted by " + it->second + " and " + who);
    }
  };
  auto walker = tree_store::database_reachable_pages();
  must(walker.for_each_page(mem, [&](PageNumber p) -> std::expected<void, StorageError> {
    claim(p, "a tree");
    return {};
  }));
  const auto header = mem.header();
  if (mem.file_format() != tree_store::page_store::FILE_FORMAT_VERSION3)
    claim(header.free_index_page, "the free index");
  const auto layout = header.layout();
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    const auto pages = layout.region_geometry(r).num_pages;
    for (std::uint32_t i = 0; i < pages; ++i) {
      const bool free = mem.base_page_free(r, i);
      const bool owned = owner.contains({r, i});
      if (free && owned) problems.push_back(PageNumber{r, i, 0}.text() + " is free and in use");
      if (!free && !owned) problems.push_back(PageNumber{r, i, 0}.text() + " is leaked");
    }
  }
  return problems;
}

} // namespace vora::testing
