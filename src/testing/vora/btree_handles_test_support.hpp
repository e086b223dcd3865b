// Test helper: one tree used through its handles on an in-memory database, with the write
// transaction's bookkeeping stood in for (the tracker's writer lease, the freed and allocated
// page lists, freeing the pages of older commits once no reader needs them), a backend that
// counts the reads reaching the file, and the repair through the tree walker. Single-threaded.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/vora/memory_backend.hpp"
#include "vora/tree_store/btree.hpp"
#include "vora/tree_store/page_store/repair_trees.hpp"

namespace vora::tree_store::testing {

using page_store::PageManagerOptions;
using page_store::StorageBackend;
using page_store::file_backend::CrashBackend;
using page_store::file_backend::CrashDisk;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_text(ByteSpan b) {
  return {b.begin(), b.end()};
}
template <class T> T must(std::expected<T, StorageError> e) {
  if (!e) throw std::runtime_error("unexpected error: " + e.error().message());
  return std::move(*e);
}
inline void must(std::expected<void, StorageError> e) {
  if (!e) throw std::runtime_error("unexpected error: " + e.error().message());
}

// Passes everything to the wrapped backend and counts the reads.
class CountingBackend final : public StorageBackend {
public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<std::atomic<int>> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}
  std::string debug() const override { return inner_->debug(); }
  std::expected<std::uint64_t, StorageError> len() const override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, StorageError> read(std::uint64_t offset,
                                                              std::size_t length) const override {
    ++*reads_;
    return inner_->read(offset, length);
  }
  std::expected<void, StorageError> set_len(std::uint64_t length) override {
    return inner_->set_len(length);
  }
  std::expected<void, StorageError> sync_data(page_store::SyncMode mode) override {
    return inner_->sync_data(mode);
  }
  std::expected<void, StorageError> write(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) override {
    return inner_->write(offset, bytes);
  }

private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<std::atomic<int>> reads_;
};

inline const TreeType& text_tree_type() {
  static const TreeType t = TreeType::of<StrKey, vora::Bytes>();
  return t;
}

// The data root of a database whose only tree is a plain tree of these widths.
inline page_store::TreeReachablePages plain_data_tree(const TreeDescriptor& widths) {
  return page_store::TreeReachablePages({widths, std::nullopt}, {widths, std::nullopt},
                                        {widths, std::nullopt});
}

struct HandleDb {
  std::shared_ptr<CrashDisk> disk = std::make_shared<CrashDisk>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  TreeType type;
  PageManagerOptions options;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  SharedLease lease;
  std::shared_ptr<FreedPages> freed;
  std::shared_ptr<AllocatedPages> allocated;
  std::unique_ptr<BtreeMut> tree;
  // The walker of the repair at opening; by default the data root is a plain tree.
  std::function<page_store::TreeReachablePages()> make_walker;
  // Pages replaced by a committed transaction, by its id: free once no reader is older.
  std::map<TransactionId, std::vector<PageNumber>> pending_free;

  explicit HandleDb(std::uint32_t page_size = 4096, TreeType t = text_tree_type(),
                    std::uint64_t read_cache = 1 << 22)
      : type(t) {
    options.page_size = page_size;
    options.read_cache_bytes = read_cache;
    options.write_cache_bytes = 1 << 22;
    open();
  }
  ~HandleDb() {
    tree.reset();
    lease.reset();
  }

  // Opens the file, repairing it when it was not closed cleanly; no transaction is open.
  void open() {
    tree.reset();
    lease.reset();
    mem.reset();
    auto backend = CrashBackend::create(disk);
    if (!backend) throw std::runtime_error("disk is locked");
    auto opened = TransactionalMemory::open(
        std::make_unique<CountingBackend>(std::move(*backend), reads), options);
    if (!opened) throw std::runtime_error("open failed: " + Error(opened.error()).message());
    mem = *opened;
    if (mem->needs_repair()) {
      auto walker = make_walker ? make_walker() : plain_data_tree(type.desc);
      must(page_store::repair_allocators(*mem, walker));
      pending_free.clear(); // the repair freed every page no tree reaches
    }
    // As the database does at opening: until a clean close, the file must be repaired.
    must(mem->mark_recovery_required());
    tracker = std::make_shared<TransactionTracker>(must(mem->get_last_committed_transaction_id()));
  }
  // The process dies with the file open, then the power fails; the file is opened again.
  void crash(page_store::file_backend::LossMode mode, std::uint64_t seed = 0) {
    crash_and_edit(mode, seed, [](std::vector<std::uint8_t>&) {});
  }
  // The same with the file's bytes changed by `edit` before the opening.
  template <class Edit>
  void crash_and_edit(page_store::file_backend::LossMode mode, std::uint64_t seed, Edit edit) {
    disk->fail_after(0);
    tree.reset();
    lease.reset();
    mem.reset();
    disk->power_loss(mode, seed);
    auto image = disk->durable_image();
    edit(image);
    disk = std::make_shared<CrashDisk>(std::move(image));
    open();
  }
  // A clean close, the file's bytes changed by `edit`, and an opening of the result.
  template <class Edit> void edit_file(Edit edit) {
    tree.reset();
    lease.reset();
    mem.reset();
    auto image = disk->durable_image();
    edit(image);
    disk = std::make_shared<CrashDisk>(std::move(image));
    open();
  }
  // Where a page's current bytes lie in the file (they must be unique there).
  std::size_t offset_in_file(PageNumber page) {
    const auto ref = must(mem->get_page(page));
    const auto bytes = ref.memory();
    const auto image = disk->volatile_image();
    const auto at = std::search(image.begin(), image.end(), bytes.begin(), bytes.end());
    if (at == image.end()) throw std::runtime_error("page bytes not in the file");
    return static_cast<std::size_t>(at - image.begin());
  }
  TransactionId last_committed() { return must(mem->get_last_committed_transaction_id()); }

  void begin() {
    lease = std::make_shared<TransactionLease>(TransactionLease::start_write(tracker));
    freed = std::make_shared<FreedPages>();
    allocated = std::make_shared<AllocatedPages>();
    tree = std::make_unique<BtreeMut>(mem->get_data_root(), lease, mem, freed, allocated, type);
    // Pages of older commits that no reader can still reach are free from now on.
    const auto oldest = tracker->oldest_read_transaction();
    auto untracked = page_store::PageTracker::off(); // pages of earlier transactions
    for (auto it = pending_free.begin(); it != pending_free.end();) {
      if (oldest && *oldest < it->first) break;
      for (const auto page : it->second) must(mem->free(page, untracked));
      it = pending_free.erase(it);
    }
  }
  std::expected<void, StorageError> try_commit() {
    auto root = tree->recompute_dirty_checksums();
    if (!root) return std::unexpected(root.error());
    const auto id = *lease->id();
    if (auto c = mem->commit({*root, std::nullopt, std::nullopt}, id, page_store::SyncMode::Full,
                             page_store::CommitProtocol::OnePhase);
        !c)
      return c;
    if (!freed->pages.empty()) pending_free[id] = std::move(freed->pages);
    end();
    return {};
  }
  void commit() { must(try_commit()); }
  void abort() {
    tree.reset();
    mem->rollback_uncommitted_writes();
    end();
  }
  void end() {
    tree.reset();
    lease.reset();
  }

  // A read transaction's view of the last commit.
  std::pair<SharedLease, Btree> reader(ReadHint hint = ReadHint::Committed) {
    auto lease_ =
        std::make_shared<TransactionLease>(must(TransactionLease::register_read(tracker, *mem)));
    auto tree_ = must(Btree::open(mem->get_data_root(), hint, lease_, mem, type));
    return {lease_, std::move(tree_)};
  }

  std::optional<std::string> put(std::string_view k, std::string_view v) {
    auto old = must(tree->insert(as_bytes(k), as_bytes(v)));
    if (!old) return std::nullopt;
    return as_text(old->value());
  }
  std::optional<std::string> del(std::string_view k) {
    auto old = must(tree->remove(as_bytes(k)));
    if (!old) return std::nullopt;
    return as_text(old->value());
  }
};

template <class Tree>
std::vector<std::pair<std::string, std::string>> scan(const Tree& tree,
                                                      const KeyRange& range = KeyRange::all()) {
  auto it = must(tree.range(range));
  std::vector<std::pair<std::string, std::string>> out;
  while (auto e = must(it.next())) out.emplace_back(as_text(e->key()), as_text(e->value()));
  return out;
}

} // namespace vora::tree_store::testing
