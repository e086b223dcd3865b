// Seeded random transactions through the tree handles against std::map: inserts, removals,
// lookups, ranges, draining ranges and retain, with rollbacks, an old snapshot kept across
// commits, clean reopens and power losses during commits. After every commit and every reopen
// the tree must equal the model, verify, be canonical, and the file's pages must be accounted
// for exactly once.
#include <random>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "testing/vora/btree_handles_test_support.hpp"
#include "testing/vora/btree_test_tree.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;
using Model = std::map<std::string, std::string>;
using page_store::file_backend::LossMode;

// Runs the same random operations on a HandleDb and on a std::map and compares them. run picks a
// transaction or a crash, one_op changes both sides, and check compares the committed state with
// committed_. The random draws come from rng_, so page size and seed repeat a run; adding,
// removing or reordering a draw changes the steps after it.
class HandleModelRun {
public:
  HandleModelRun(std::uint32_t page_size, std::uint64_t seed)
      : seed_(seed), rng_(seed), db_(page_size) {}

  void run(int transactions) {
    // Stops after the first failure, since later steps would build on a state that already differs
    // from the model.
    for (int t = 0; t < transactions && !::testing::Test::HasFailure(); ++t) {
      const int roll = pick(0, 99);
      // Of 100 rolls, 0 to 7 crash, 8 to 17 abort and the other 82 commit.
      if (roll < 8) {
        crash_during_commit();
      } else {
        transaction(roll < 18 ? End::Abort : End::Commit);
      }
      if (pick(0, 11) == 0) reopen();
      keep_or_drop_snapshot();
      check();
    }
  }

private:
  enum class End { Commit, Abort };
  // An old commit and the model as it was then. The lease is kept beside the tree for as long as
  // the tree is read.
  struct Snapshot {
    SharedLease lease;
    Btree tree;
    Model model;
    // Falls by one with each commit made by transaction; aborts leave it alone.
    int commits_left;
  };

  // Both ends are included, so pick(0, 99) has 100 outcomes.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string context() const { return fmt::format("seed {} step {}", seed_, step_); }
  std::string random_key() {
    // One key in twenty has 13 to 200 letters. The others have 0 to 12 from a four-letter
    // alphabet, so the empty key and repeats of short keys turn up often.
    std::string k(static_cast<std::size_t>(pick(0, 19) == 0 ? pick(13, 200) : pick(0, 12)), 'a');
    for (auto& c : k) c = static_cast<char>('a' + pick(0, 3));
    return k;
  }
  std::string random_value() {
    // One value in forty has 600 to 5000 bytes, more than a 512-byte page and at the top more than
    // a 4096-byte one.
    const int size = pick(0, 39) == 0 ? pick(600, 5000) : pick(0, 120);
    return std::string(static_cast<std::size_t>(size), static_cast<char>('0' + pick(0, 9)));
  }
  // The bounds are views of lo and hi, so the caller owns both strings and must leave them alone
  // while it uses the range.
  KeyRange random_range(std::string& lo, std::string& hi) {
    lo = random_key();
    hi = random_key();
    // Equal keys are allowed: the closed range then holds one key and the half-open one none.
    if (hi < lo) std::swap(lo, hi);
    return pick(0, 1) ? KeyRange::closed(as_bytes(lo), as_bytes(hi))
                      : KeyRange::half_open(as_bytes(lo), as_bytes(hi));
  }
  // States the range rule a second time for the model; a missing bound is open. With the end "b",
  // key "b" compares as 0 and is in the closed range but not in the half-open one.
  static bool in_range(const KeyRange& r, const std::string& k) {
    const auto b = as_bytes(k);
    if (r.start && StrKey::compare(b, *r.start) < 0) return false;
    if (!r.end) return true;
    const auto c = StrKey::compare(b, *r.end);
    return r.end_bound == EndBound::Inclusive ? c <= 0 : c < 0;
  }

  // m must be the working copy that belongs to the open transaction. The shares are 45 inserts, 25
  // removals, 12 lookups, 8 ranges, 8 drains and 2 clears in 100.
  void one_op(Model& m) {
    ++step_;
    const int kind = pick(0, 99);
    if (kind < 45) {
      const auto k = random_key(), v = random_value();
      const auto old = db_.put(k, v);
      const auto it = m.find(k);
      // Must come before the assignment below, which overwrites the value that it points to.
      EXPECT_EQ(old, it == m.end() ? std::nullopt : std::optional(it->second)) << context();
      m[k] = v;
    } else if (kind < 70) {
      // Two removals in three pick a key that exists, by its position. The test for an empty map
      // keeps pick from getting the range 0 to -1.
      const auto k = pick(0, 2) == 0 || m.empty()
                         ? random_key()
                         : std::next(m.begin(), pick(0, int(m.size()) - 1))->first;
      const auto old = db_.del(k);
      const auto it = m.find(k);
      EXPECT_EQ(old, it == m.end() ? std::nullopt : std::optional(it->second)) << context();
      m.erase(k);
    } else if (kind < 82) {
      const auto k = random_key();
      const auto got = must(db_.tree->get(as_bytes(k)));
      const auto it = m.find(k);
      EXPECT_EQ(got ? std::optional(as_text(got->value())) : std::nullopt,
                it == m.end() ? std::nullopt : std::optional(it->second))
          << context();
    } else if (kind < 90) {
      std::string lo, hi;
      const auto r = random_range(lo, hi);
      Model expected;
      for (const auto& [k, v] : m)
        if (in_range(r, k)) expected.emplace(k, v);
      const auto got = scan(*db_.tree, r);
      EXPECT_EQ(Model(got.begin(), got.end()), expected) << context();
    } else if (kind < 98) {
      // Drains the entries of a range whose value has an even length.
      std::string lo, hi;
      const auto r = random_range(lo, hi);
      // An empty value has length 0 and counts as even.
      const auto even = [](ByteSpan, ByteSpan v) { return v.size() % 2 == 0; };
      Model drained;
      {
        // The block ends the drain, and with it its release, before another operation uses the
        // tree.
        auto drain = must(db_.tree->drain_where(r, even));
        while (auto e = must(drain.next())) drained.emplace(as_text(e->key()), as_text(e->value()));
      }
      Model expected;
      for (auto it = m.begin(); it != m.end();) {
        if (in_range(r, it->first) && it->second.size() % 2 == 0) {
          expected.insert(*it);
          // erase returns the next entry, so the loop advances by itself only in the other branch.
          it = m.erase(it);
        } else {
          ++it;
        }
      }
      EXPECT_EQ(drained, expected) << context();
    } else {
      // A retain that keeps nothing: the clear of a table.
      must(db_.tree->retain([](ByteSpan, ByteSpan) { return false; }));
      m.clear();
    }
  }

  void transaction(End end) {
    db_.begin();
    // Operations change this copy, so an abort just drops it.
    Model working = committed_;
    const int ops = pick(0, 3) == 0 ? pick(20, 80) : pick(1, 12);
    for (int i = 0; i < ops; ++i) one_op(working);
    EXPECT_EQ(db_.tree->len(), working.size()) << context();
    if (end == End::Abort) {
      db_.abort();
      return;
    }
    db_.commit();
    committed_ = std::move(working);
    if (snapshot_) --snapshot_->commits_left;
  }

  // A power loss at a random write or sync of a commit: the file opens at that commit when it
  // returned success, else at it or at the one before.
  void crash_during_commit() {
    // The crash opens the file anew, so nothing from the old opening may be kept.
    drop_snapshot();
    db_.begin();
    Model working = committed_;
    const int ops = pick(1, 20);
    for (int i = 0; i < ops; ++i) one_op(working);
    // Set after the operations, whose errors would fail the test. A commit that needs fewer disk
    // calls than the limit succeeds.
    db_.disk->fail_after(static_cast<std::uint64_t>(pick(0, 14)));
    const bool committed = db_.try_commit().has_value();
    db_.crash(LossMode::Random, rng_());
    const auto now = scan(db_.reader().second);
    const Model found(now.begin(), now.end());
    // A commit that returned an error may still have reached the disk, so finding the new state is
    // right in both cases. committed_ then follows what the file holds.
    if (committed || found == working) {
      EXPECT_EQ(found, working) << context() << (committed ? ": commit returned success" : "");
      committed_ = std::move(working);
    } else {
      EXPECT_EQ(found, committed_) << context() << ": neither the last commit nor the new one";
    }
  }

  void reopen() {
    drop_snapshot();
    // The tree and the lease were taken from the memory, so they go before it.
    db_.tree.reset();
    db_.lease.reset();
    db_.mem.reset();
    db_.open();
  }

  void drop_snapshot() { snapshot_.reset(); }
  void keep_or_drop_snapshot() {
    if (snapshot_ && snapshot_->commits_left <= 0) drop_snapshot();
    // A snapshot dropped just above can be replaced in the same call. Tree and model are taken
    // together and describe the same commit.
    if (!snapshot_ && pick(0, 5) == 0) {
      auto [lease, tree] = db_.reader();
      snapshot_.emplace(Snapshot{lease, std::move(tree), committed_, pick(1, 6)});
    }
  }

  void check() {
    auto [lease, tree] = db_.reader();
    const auto all = scan(tree);
    // A failed ASSERT leaves just this method; run then sees the failure and stops.
    ASSERT_EQ(Model(all.begin(), all.end()), committed_) << context();
    EXPECT_EQ(tree.len(), committed_.size()) << context();
    for (int i = 0; i < 5; ++i) {
      const auto k = random_key();
      const auto got = must(tree.get(as_bytes(k)));
      EXPECT_EQ(got.has_value(), committed_.contains(k)) << context() << " key " << k;
    }
    // Entered when either side has a last entry, so that a tree and a model that disagree about
    // being empty fail the ASSERT.
    if (const auto last = must(tree.last()); last || !committed_.empty()) {
      ASSERT_TRUE(last && !committed_.empty()) << context();
      EXPECT_EQ(as_text(last->first.value()), committed_.rbegin()->first) << context();
    }
    if (snapshot_) {
      const auto old = scan(snapshot_->tree);
      EXPECT_EQ(Model(old.begin(), old.end()), snapshot_->model) << context() << ": old snapshot";
    }
    EXPECT_TRUE(must(tree.verify_checksum())) << context();
    const auto root = db_.mem->get_data_root();
    EXPECT_TRUE(!root || root->checksum != PLACEHOLDER_CHECKSUM) << context();
    for (const auto& problem : structure_problems(*db_.mem, db_.type.desc, root))
      ADD_FAILURE() << context() << ": " << problem;
    account_for_pages(root);
  }

  // Reachable pages, the pages waiting to be freed, the free-index page and the allocators'
  // free blocks cover every data page of the file, each exactly once.
  void account_for_pages(const std::optional<TreeRoot>& root) {
    // Keyed by region and smallest-size page. The owners are kept as a list, so a page claimed
    // twice is reported with both names.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::string>> owners;
    std::string owner = "tree";
    const auto own = [&](PageNumber p) {
      // A page of order n covers 2^n base pages: index 3 of order 2 covers 12 to 15.
      for (std::uint32_t i = p.index << p.order; i < (p.index + 1) << p.order; ++i)
        owners[{p.region, i}].push_back(owner + " " + p.text());
    };
    must(for_each_table_page({root, std::nullopt, std::nullopt}, *db_.mem,
                             [&](PageNumber p) -> std::expected<void, StorageError> {
                               // No placeholder may remain in a committed child record.
                               const auto page = must(db_.mem->get_page(p));
                               if (page.memory()[0] == kBranchType) {
                                 const auto b =
                                     must(BranchAccessor::open(page.memory(), db_.type.desc, p));
                                 for (std::size_t i = 0; i < b.count_children(); ++i)
                                   EXPECT_NE(must(b.child(i)).checksum, PLACEHOLDER_CHECKSUM);
                               }
                               own(p);
                               return {};
                             }));
    owner = "pending";
    for (const auto& [id, pages] : db_.pending_free)
      for (const auto p : pages) own(p);
    owner = "free index";
    own(db_.mem->header().free_index_page);
    const auto layout = db_.mem->header().layout();
    for (std::uint32_t r = 0; r < layout.num_regions(); ++r)
      for (std::uint32_t i = 0; i < layout.region_geometry(r).num_pages; ++i) {
        // The lookup creates an empty list for a page without an owner, so a lost page fails the
        // size check just as a doubly owned one does.
        auto& named = owners[{r, i}];
        if (db_.mem->base_page_free(r, i)) named.push_back("free");
        if (named.size() != 1) {
          ADD_FAILURE() << context() << ": page r" << r << "." << i << " accounted by ["
                        << fmt::format("{}", fmt::join(named, ", ")) << "]";
          return;
        }
      }
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  HandleDb db_;
  // What the file must show now; replaced after a commit, or after a crash that kept the new
  // state.
  Model committed_;
  std::optional<Snapshot> snapshot_;
  int step_ = 0;
};

TEST(BtreeHandlesModel, RandomTransactionsMatchAnOrderedMap) {
  for (const std::uint32_t page_size : {512u, 4096u})
    for (const std::uint64_t seed : {1u, 2u}) {
      // The context text has the seed but not the page size, so the trace adds it.
      SCOPED_TRACE(fmt::format("page size {} seed {}", page_size, seed));
      HandleModelRun(page_size, seed).run(150);
    }
}

} // namespace
} // namespace vora::tree_store
