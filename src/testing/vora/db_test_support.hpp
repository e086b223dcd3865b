// Test helper for the database handle: a database file in a temporary directory, a recorder of
// repair progress, and the reads and writes the tests repeat. Single-threaded unless a test says
// otherwise.
#pragma once

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/vora/memory_backend.hpp"
#include "testing/vora/transactions_test_support.hpp"
#include "vora/db.hpp"
#include "vora/page_bookkeeping.hpp"
#include "vora/tree_store/page_store/header.hpp"

namespace vora::testing {

inline constexpr TableDefinition<StrKey, Bytes> kArtifacts{"artifacts"};

// The progress values a repair reported.
struct ProgressLog {
  std::shared_ptr<std::vector<double>> seen = std::make_shared<std::vector<double>>();
  RepairCallback callback(std::optional<double> abort_at = std::nullopt) const {
    return [seen = seen, abort_at](RepairProgress& p) {
      seen->push_back(p.progress);
      if (abort_at && p.progress == *abort_at) p.aborted = true;
    };
  }
};

// Writes `entries` into "artifacts" in one durable transaction.
inline void put_all(const Database& db, const std::map<std::string, std::string>& entries) {
  auto tx = must(db.begin_write());
  {
    auto table = must(tx.open_table(kArtifacts));
    for (const auto& [k, v] : entries) must(table.insert(k, bytes_of(v)));
  }
  must(tx.commit());
}
inline void remove_all(const Database& db, const std::vector<std::string>& keys) {
  auto tx = must(db.begin_write());
  {
    auto table = must(tx.open_table(kArtifacts));
    for (const auto& k : keys) must(table.remove(k));
  }
  must(tx.commit());
}

// Every entry of a read table, in order.
template <class Table> std::map<std::string, std::string> entries_of(const Table& table) {
  std::map<std::string, std::string> out;
  auto range = must(table.range());
  while (auto e = must(range.next())) out.emplace(text_of(e->key()), text_of(e->value()));
  return out;
}
// "artifacts" as a new reader sees it; empty when the table does not exist.
inline std::map<std::string, std::string> read_all(const Database& db) {
  auto tx = must(db.begin_read());
  auto table = tx.open_table(kArtifacts);
  if (!table && table.error().is<TableDoesNotExist>()) return {};
  return entries_of(must(std::move(table)));
}

// The saved state's "artifacts" table, read from the pages the savepoint names.
struct SavedState {
  std::optional<TreeRoot> table_root;

  static SavedState of(const std::optional<TreeRoot>& user_root,
                       const std::shared_ptr<TransactionalMemory>& mem) {
    auto tables =
        must(tree_store::TableTree::open(user_root, tree_store::ReadHint::Normal, nullptr, mem));
    auto d = must(tables.get_table<StrKey, Bytes>(kArtifacts.name, tree_store::TableKind::Normal));
    return {d->root};
  }
  std::map<std::string, std::string>
  entries(const std::shared_ptr<TransactionalMemory>& mem) const {
    auto tree = must(tree_store::Btree::open(table_root, tree_store::ReadHint::Normal, nullptr, mem,
                                             tree_store::TreeType::of<StrKey, Bytes>()));
    std::map<std::string, std::string> out;
    auto it = must(tree.range(tree_store::KeyRange::all()));
    while (auto e = must(it.next())) out.emplace(text_of(e->key()), text_of(e->value()));
    return out;
  }
  std::set<PageNumber> pages(TransactionalMemory& mem) const {
    std::vector<PageNumber> list;
    must(tree_store::collect_table_pages({table_root, std::nullopt, std::nullopt}, mem, list));
    return {list.begin(), list.end()};
  }
};

// How many of `pages` the allocators hold free.
inline std::size_t free_pages(TransactionalMemory& mem, const std::set<PageNumber>& pages) {
  std::size_t n = 0;
  for (const auto& p : pages) n += mem.base_page_free(p.region, p.index << p.order);
  return n;
}

// The header as the file holds it.
inline tree_store::page_store::FileHeader header_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<std::uint8_t, tree_store::page_store::DB_HEADER_SIZE> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  return must(tree_store::page_store::FileHeader::from_bytes(bytes)).header;
}

} // namespace vora::testing

namespace vora::testing {

using tree_store::page_store::file_backend::CrashBackend;
using tree_store::page_store::file_backend::CrashDisk;
using tree_store::page_store::file_backend::LossMode;

// A database on a crash-simulating disk.
struct DiskDb {
  std::shared_ptr<CrashDisk> disk = std::make_shared<CrashDisk>();
  Builder settings;

  explicit DiskDb(Builder b = {}) : settings(std::move(b)) {
    settings.set_cache_sizes(1 << 22, 1 << 22);
  }
  std::expected<Database, DatabaseError> open() const {
    return settings.open(must(CrashBackend::create(disk)), Initialize::Allowed);
  }
  // The process dies with `db` open: nothing more reaches the disk; then the power fails.
  void crash(std::optional<Database>& db, LossMode mode = LossMode::KeepAll) {
    disk->fail_after(0);
    db.reset();
    disk->power_loss(mode);
  }
  // Overwrites the page the primary slot's data root names, as a torn write would leave it.
  void damage_primary_data_root() {
    auto image = disk->durable_image();
    std::array<std::uint8_t, tree_store::page_store::DB_HEADER_SIZE> head{};
    std::copy_n(image.begin(), head.size(), head.begin());
    const auto h = must(tree_store::page_store::FileHeader::from_bytes(head)).header;
    const auto root = h.primary().data_root;
    ASSERT_TRUE(root);
    const std::uint64_t region =
        (std::uint64_t{h.region_header_pages} + h.region_max_data_pages) * h.page_size;
    const auto at = root->root_page.address(h.page_size, region,
                                            std::uint64_t{h.region_header_pages} * h.page_size);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), h.page_size, 0xA5);
    disk = std::make_shared<CrashDisk>(std::move(image));
  }
};

} // namespace vora::testing
