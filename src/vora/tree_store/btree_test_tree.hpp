// Test and benchmark helper: a database in memory with one tree on it, the pages of hand-made
// trees, and the structural check every test tree must pass (page types, counts, ascending keys,
// routing bounds, one leaf depth, counts summing to the root's length, used bytes equal to a
// fresh build). Free of any test framework so that long runs can use it too. Single-threaded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vora/tree_store/btree_iters.hpp"
#include "vora/tree_store/btree_mutator.hpp"
#include "vora/tree_store/page_store/file_backend/memory.hpp"

namespace vora::tree_store::testing {

using page_store::PageManagerOptions;
using page_store::TransactionalMemory;

// The span only points into the string, so the string must outlive its use. A temporary, as in
// bytes_of(key_of(9)), lasts until the end of the full expression.
inline ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies the bytes, so the text stays valid after the page or guard it came from is gone.
inline std::string text_of(ByteSpan b) {
  return {b.begin(), b.end()};
}
// For another kind of error the text starts with "not Corrupted: ", so a failed comparison shows
// what really happened.
inline std::string corruption_detail(const StorageError& e) {
  const auto* c = std::get_if<Corrupted>(&e.value);
  return c ? c->detail : "not Corrupted: " + e.message();
}
// A page number for pages that live outside any database.
inline constexpr PageNumber kLoosePage{0, 3, 0};

inline const TreeDescriptor& text_tree() {
  static const TreeDescriptor d = TreeDescriptor::of<StrKey, vora::Bytes>();
  return d;
}

// Failures are thrown, because the TreeDb constructor that calls this has no other way to report
// them.
inline std::shared_ptr<TransactionalMemory>
open_memory(std::shared_ptr<page_store::file_backend::MemoryFile> file, std::uint32_t page_size) {
  PageManagerOptions options;
  options.page_size = page_size;
  auto backend = page_store::file_backend::MemoryBackend::create(std::move(file));
  if (!backend) throw std::runtime_error("memory backend");
  auto mem = TransactionalMemory::open(std::move(*backend), options);
  if (!mem) throw std::runtime_error("open failed");
  return *mem;
}

// Unwraps a result or throws with the error's message, which ends a test without needing a test
// framework. The value is moved out, so move-only guards pass through.
template <class T> T ok(std::expected<T, StorageError> e) {
  if (!e) throw std::runtime_error("unexpected error: " + e.error().message());
  return std::move(*e);
}
// The template can't serve void, as there is no value to move out, so this overload only checks
// for the error.
inline void ok(std::expected<void, StorageError> e) {
  if (!e) throw std::runtime_error("unexpected error: " + e.error().message());
}

// One tree of one write transaction on an in-memory database.
struct TreeDb {
  // Must be declared before mem: members are initialised in declaration order, and the constructor
  // opens mem on this file.
  std::shared_ptr<page_store::file_backend::MemoryFile> file =
      std::make_shared<page_store::file_backend::MemoryFile>();
  std::shared_ptr<TransactionalMemory> mem;
  TreeDescriptor desc;
  // Empty for a tree without entries. Mutators update it, so it is the current root after each
  // operation.
  std::optional<TreeRoot> root;
  // Collects the page numbers that operations replace but may not release themselves, such as
  // committed pages.
  std::vector<PageNumber> freed;
  AllocatedPages allocated;
  std::shared_ptr<WritableGuards> guards = std::make_shared<WritableGuards>();
  // The number of the last commit made through commit(), so the first one is 1.
  std::uint64_t transaction = 0;

  explicit TreeDb(std::uint32_t page_size = 4096, TreeDescriptor d = text_tree())
      : mem(open_memory(file, page_size)), desc(d) {}

  // Makes a new mutator for each operation. Everything that must last between operations lives in
  // this struct, so the next mutator carries on the same transaction.
  TreeMutator mutator(ModifyUncommitted modify = ModifyUncommitted::Yes) {
    return TreeMutator(root, *mem, freed, allocated, modify, desc, guards);
  }
  // Inserts and releases the new value's location at once; returns the old value, if any.
  std::optional<std::string> put(std::string_view key, std::string_view value,
                                 ModifyUncommitted modify = ModifyUncommitted::Yes) {
    auto r = ok(mutator(modify).insert(bytes_of(key), bytes_of(value)));
    r.new_value.release();
    if (!r.old_value) return std::nullopt;
    return text_of(r.old_value->value());
  }
  std::optional<std::string> del(std::string_view key,
                                 ModifyUncommitted modify = ModifyUncommitted::Yes) {
    // The text is copied before g is destroyed. An in-place removal takes effect at that
    // destruction, after which the value is no longer in the page.
    auto g = ok(mutator(modify).remove(bytes_of(key)));
    if (!g) return std::nullopt;
    return text_of(g->value());
  }
  std::vector<std::pair<std::string, std::string>> scan(const KeyRange& range = KeyRange::all()) {
    // Stays empty for a tree without a root, so the range iterator has nothing to visit and the
    // result is empty.
    std::optional<PageNumber> r;
    if (root) r = root->root_page;
    auto it = ok(BtreeRangeIter::make(range, r, mem, desc));
    std::vector<std::pair<std::string, std::string>> out;
    while (auto e = ok(it.next())) out.emplace_back(text_of(e->key()), text_of(e->value()));
    return out;
  }
  // Pages written so far become committed, so later operations copy them instead of changing them.
  // The freed list and the allocation record are left as they are.
  void commit() {
    ok(mem->commit({root, {}, {}}, ++transaction, page_store::SyncMode::Full,
                   page_store::CommitProtocol::OnePhase));
  }
  PageRef page(PageNumber p) { return ok(mem->get_page(p)); }
};

// Hand-made pages, for trees of an exact shape.
inline PageNumber make_leaf(TreeDb& db,
                            const std::vector<std::pair<std::string, std::string>>& kv) {
  // Pairs are written in the order given, so the caller must pass ascending keys. Only the page
  // number is returned and the build result is dropped, so the page can be read afterwards.
  LeafBuilder b(*db.mem, db.allocated, kv.size(), db.desc);
  for (const auto& [k, v] : kv) b.push(bytes_of(k), bytes_of(v));
  return ok(b.build()).get_page_number();
}
inline PageNumber make_branch(TreeDb& db, const std::vector<PageNumber>& children,
                              const std::vector<std::string>& keys) {
  // Takes one key fewer than children: keys[i] separates child i from child i + 1 and must be no
  // less than any key in child i.
  BranchBuilder b(*db.mem, db.allocated, children.size(), db.desc);
  for (std::size_t i = 0; i < children.size(); ++i) {
    b.push_child(children[i], PLACEHOLDER_CHECKSUM);
    if (i < keys.size()) b.push_key(bytes_of(keys[i]));
  }
  return ok(b.build()).get_page_number();
}

// The bytes a fresh build of a leaf's pairs would use.
inline std::vector<std::uint8_t> fresh_leaf(const TreeDescriptor& d,
                                            const std::vector<Entry>& pairs) {
  // Key and value bytes are summed first because the buffer must have its exact final size before
  // building. One pair "a" = "1" needs 4 + 8 + 1 + 1 = 14 bytes.
  std::size_t kb = 0, vb = 0;
  for (const auto& e : pairs) kb += e.key.size(), vb += e.value.size();
  std::vector<std::uint8_t> out(leaf_required_bytes(d, pairs.size(), kb, vb));
  RawLeafBuilder raw(out, pairs.size(), d, kb);
  for (const auto& e : pairs) raw.append(e.key, e.value);
  raw.finish();
  return out;
}

// Walks the tree and lists every broken structural rule (empty when the tree is sound).
class StructureCheck {
public:
  explicit StructureCheck(TreeDb& db) : StructureCheck(*db.mem, db.desc, db.root) {}
  StructureCheck(TransactionalMemory& mem, const TreeDescriptor& desc,
                 const std::optional<TreeRoot>& root)
      : mem_(mem), desc_(desc), root_(root) {}
  std::vector<std::string> run() {
    if (!root_) return {};
    walk(root_->root_page, std::nullopt, std::nullopt, 0);
    expect(pairs_ == root_->length, "pair count differs from the root's length");
    return problems_;
  }

private:
  void expect(bool ok, std::string what) {
    if (!ok) problems_.push_back(std::move(what));
  }
  // Keys below `number` must lie in (low, high].
  void walk(PageNumber number, const std::optional<std::string>& low,
            const std::optional<std::string>& high, std::size_t depth) {
    // Also ends the recursion if damaged child pointers form a loop.
    if (depth > kMaxTreeDepth) return expect(false, "tree deeper than the cap");
    const auto page = ok(mem_.get_page(number));
    const auto bytes = page.memory();
    const auto where = " in page " + number.text();
    // The lower bound is exclusive and the upper inclusive. With separator "b", key "b" belongs to
    // the left child and "c" to the right one.
    auto in_bounds = [&](ByteSpan k) {
      expect(!low || desc_.compare(k, bytes_of(*low)) > 0, "key below its routing bound" + where);
      expect(!high || desc_.compare(k, bytes_of(*high)) <= 0,
             "key above its routing bound" + where);
    };
    if (!bytes.empty() && bytes[0] == kLeafType) {
      const auto leaf = ok(LeafAccessor::open(bytes, desc_, number));
      ok(leaf.check_all());
      std::vector<Entry> pairs;
      for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        pairs.push_back(*leaf.entry(i));
        in_bounds(pairs.back().key);
        expect(i == 0 || desc_.compare(pairs[i - 1].key, pairs[i].key) < 0,
               "leaf keys unordered" + where);
      }
      const auto fresh = fresh_leaf(desc_, pairs);
      // The page can be longer than its content, so the lengths are compared first and then only
      // the used bytes.
      expect(ok(leaf.total_length()) == fresh.size() &&
                 std::equal(fresh.begin(), fresh.end(), bytes.begin()),
             "leaf differs from a fresh build" + where);
      // The first leaf reached sets the depth that all later leaves must match.
      if (!leaf_depth_) leaf_depth_ = depth;
      expect(*leaf_depth_ == depth, "leaves at different depths");
      pairs_ += leaf.num_pairs();
      return;
    }
    if (bytes.empty() || bytes[0] != kBranchType) return expect(false, "unknown type" + where);
    const auto branch = ok(BranchAccessor::open(bytes, desc_, number));
    const std::size_t n = branch.num_keys();
    std::vector<std::uint8_t> fresh(ok(branch.total_length()));
    RawBranchBuilder raw(fresh, n, desc_);
    // A branch has n keys and n + 1 children, so child 0 is written alone and each key then brings
    // the child to its right.
    raw.write_first_page(ok(branch.child(0)).page, ok(branch.child(0)).checksum);
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = ok(branch.checked_key(i));
      in_bounds(k);
      expect(i == 0 || desc_.compare(ok(branch.checked_key(i - 1)), k) < 0,
             "branch keys unordered" + where);
      raw.write_nth_key(k, ok(branch.child(i + 1)).page, ok(branch.child(i + 1)).checksum, i);
    }
    raw.finish();
    expect(std::equal(fresh.begin(), fresh.end(), bytes.begin()),
           "branch differs from a fresh build" + where);
    for (std::size_t i = 0; i <= n; ++i) {
      // Child i takes the range (key i-1, key i], and the two outer children inherit the parent's
      // bounds. With the single key "b", child 0 gets (low, "b"] and child 1 gets ("b", high].
      auto lo = i == 0 ? low : std::optional(text_of(ok(branch.checked_key(i - 1))));
      auto hi = i == n ? high : std::optional(text_of(ok(branch.checked_key(i))));
      walk(ok(branch.child(i)).page, lo, hi, depth + 1);
    }
  }

  // Held by reference, so the database must outlive the check. The root is a copy, so the check
  // sees the tree as it was at construction.
  TransactionalMemory& mem_;
  TreeDescriptor desc_;
  std::optional<TreeRoot> root_;
  std::vector<std::string> problems_;
  std::optional<std::size_t> leaf_depth_;
  std::uint64_t pairs_ = 0;
};

inline std::vector<std::string> structure_problems(TreeDb& db) {
  return StructureCheck(db).run();
}
// For a tree that is not held in a TreeDb, such as one in a database the caller opened itself.
inline std::vector<std::string> structure_problems(TransactionalMemory& mem,
                                                   const TreeDescriptor& desc,
                                                   const std::optional<TreeRoot>& root) {
  return StructureCheck(mem, desc, root).run();
}

} // namespace vora::tree_store::testing
