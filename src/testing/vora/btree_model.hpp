// Test and benchmark helper: seeded random runs of B-tree inserts and deletes against std::map,
// committed and reopened, with every scan, random range and structural check compared after
// each commit. A failure carries the seed and the last operations. Single-threaded.
#pragma once

#include <random>
#include <sstream>

#include <fmt/format.h>

#include "testing/vora/btree_test_tree.hpp"

namespace vora::tree_store::testing {

using Model = std::map<std::string, std::string>;

// Random runs of inserts and deletes against std::map: commits every few operations, reopens
// every few commits, and after each compares full scans, random ranges and the structure.
class ModelRun {
public:
  ModelRun(std::uint32_t page_size, std::uint64_t seed, TreeDescriptor d = text_tree())
      : page_size_(page_size), seed_(seed), rng_(seed), db_(page_size, d) {}

  // Runs `ops` operations; false after the first mismatch (reported with seed and op log).
  bool run(int ops) {
    int done = 0;
    while (done < ops) {
      // Four batches in ten are one operation, the others 2 to 60. Each batch is one transaction,
      // and `ops` may cut the last one short.
      const int length = pick(0, 9) < 4 ? 1 : pick(2, 60);
      for (int i = 0; i < length && done < ops; ++i, ++done) one_op();
      if (!matched() || !commit_and_check()) return false;
      if (pick(0, 4) == 0 && !reopen_and_check()) return false;
    }
    return true;
  }

private:
  // Every random choice is drawn here, so a seed repeats its run in the same build; the
  // distribution's algorithm and the evaluation order of arguments may differ between toolchains.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Fixed-width trees get keys and values cut or padded to their widths.
  static std::string fit(std::string s, std::optional<std::size_t> width) {
    // With width 4, "abcabc" becomes "abca" and "b" becomes "baaa"; without a width the text stays
    // as it is.
    if (width) s.resize(*width, 'a');
    return s;
  }
  // Three letters and mostly short sizes make repeated keys and shared prefixes common. Size 0
  // gives the empty key; one key in twenty has 20 to 300 bytes before fitting.
  std::string random_key() {
    const int size = pick(0, 19) == 0 ? pick(20, 300) : pick(0, 12);
    std::string k(static_cast<std::size_t>(size), 'a');
    for (auto& c : k) c = static_cast<char>('a' + pick(0, 2));
    return fit(k, db_.desc.key_width);
  }
  std::string random_value() {
    const int size = pick(0, 49) == 0 ? pick(2000, 20000) : pick(0, 200);
    return fit(std::string(static_cast<std::size_t>(size), static_cast<char>('0' + pick(0, 9))),
               db_.desc.value_width);
  }
  std::string existing_key() {
    // An empty model has nothing to pick, so the key returned then is not in it.
    if (model_.empty()) return random_key();
    auto it = model_.begin();
    std::advance(it, pick(0, static_cast<int>(model_.size()) - 1));
    return it->first;
  }

  void put(const std::string& k, const std::string& v) {
    log("insert", k, v.size());
    const auto old = db_.put(k, v);
    // The model is read before it is updated, since the tree must return the value the key had
    // until now.
    const auto m = model_.find(k);
    expect_same(old, m == model_.end() ? std::nullopt : std::optional(m->second), "insert");
    model_[k] = v;
  }
  void remove(const std::string& k) {
    log("delete", k, 0);
    const auto old = db_.del(k);
    const auto m = model_.find(k);
    expect_same(old, m == model_.end() ? std::nullopt : std::optional(m->second), "delete");
    model_.erase(k);
  }

  void one_op() {
    // Out of 100: 45 inserts, 30 deletes (a quarter of them with random, perhaps absent keys), 10
    // key runs, 12 range deletes, 2 overwrites, and 1 that empties a tree of at least 50 entries.
    const int kind = pick(0, 99);
    if (kind < 45) {
      put(random_key(), random_value());
    } else if (kind < 75) {
      remove(pick(0, 3) == 0 ? random_key() : existing_key());
    } else if (kind < 85) {
      // A run of ascending or descending keys under one prefix.
      const std::string prefix = random_key().substr(0, 4);
      const int n = pick(5, 40);
      const bool down = pick(0, 1) == 1;
      for (int i = 0; i < n; ++i) {
        // Zero padding makes text order follow the number: "009" sorts before "010". For n = 5 the
        // suffixes go 000 to 004 upwards, or 005 to 001 downwards.
        auto key = fmt::format("{}{:03}", prefix, down ? n - i : i);
        // A fixed width keeps the end of the key, where the counter is: "abca012" at width 4
        // becomes "a012". Cutting the end instead would turn the whole run into one key.
        if (db_.desc.key_width)
          key = fit(key.substr(key.size() - std::min(key.size(), *db_.desc.key_width)),
                    db_.desc.key_width);
        put(key, fit(random_value().substr(0, 120), db_.desc.value_width));
      }
    } else if (kind < 97) {
      // A bulk delete of every key in a range of the model.
      const auto a = existing_key(), b = existing_key();
      // minmax returns references, so both keys must be named variables that outlive lo and hi.
      const auto& [lo, hi] = std::minmax(a, b);
      // Keys are copied first because remove() erases from the model, which would invalidate the
      // iterator and the key it refers to.
      std::vector<std::string> doomed;
      for (auto it = model_.lower_bound(lo); it != model_.end() && it->first <= hi; ++it)
        doomed.push_back(it->first);
      for (const auto& k : doomed) remove(k);
    } else if (kind < 99 || model_.size() < 50) {
      put(existing_key(), random_value());
    } else {
      std::vector<std::string> all;
      for (const auto& [k, v] : model_) all.push_back(k);
      for (const auto& k : all) remove(k);
    }
  }

  bool commit_and_check() {
    db_.commit();
    page_store::PageTracker off = page_store::PageTracker::off();
    // Pages given up by one batch are freed only after the next batch commits: those from commit 1
    // go back after commit 2.
    for (const auto& p : pending_free_) ok(db_.mem->free(p, off));
    pending_free_ = std::move(db_.freed);
    db_.freed.clear();
    db_.allocated.tracker = page_store::PageTracker::tracking();
    log("commit", "", 0);
    return check();
  }

  bool reopen_and_check() {
    // The old manager is let go before the file is opened again, and the root is then taken from
    // the new one, so check() compares what was stored.
    db_.mem.reset();
    db_.mem = open_memory(db_.file, page_size_);
    db_.root = db_.mem->get_data_root();
    log("reopen", "", 0);
    return check();
  }

  std::vector<std::pair<std::string, std::string>> expected(const KeyRange& r) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : model_) {
      const auto kb = bytes_of(k);
      // The start bound is always inclusive; the end bound drops its own key only when exclusive.
      // Bounds in the wrong order, such as "c" to "a", leave nothing.
      if (r.start && StrKey::compare(kb, *r.start) < 0) continue;
      if (r.end) {
        const auto c = StrKey::compare(kb, *r.end);
        if (c > 0 || (c == 0 && r.end_bound == EndBound::Exclusive)) continue;
      }
      out.emplace_back(k, v);
    }
    return out;
  }

  bool check() {
    // An empty model requires that there is no root at all, not a root of length 0.
    if (db_.root.has_value() != !model_.empty() || (db_.root && db_.root->length != model_.size()))
      return fail("root record differs from the model's size");
    if (db_.scan() != expected(KeyRange::all())) return fail("full scan differs");
    for (int i = 0; i < 12; ++i) {
      // Shapes 0 to 2 are closed ranges, 0 usually with the same key at both ends. The two bounds
      // are not sorted, so reversed ranges are compared too. "" sorts before or equal to every key
      // and "zzz" after them all, as keys hold only a to c and digits.
      const int shape = pick(0, 5);
      std::string a = pick(0, 5) == 0 ? "" : existing_key();
      std::string b = pick(0, 5) == 0 ? "zzz" : (shape == 0 ? a : existing_key());
      KeyRange r;
      if (shape <= 2) r = KeyRange::closed(bytes_of(a), bytes_of(b));
      if (shape == 3) r = KeyRange::half_open(bytes_of(a), bytes_of(b));
      if (shape == 4) r = KeyRange::half_open(std::nullopt, bytes_of(b));
      if (shape == 5) r = KeyRange::from(bytes_of(a));
      if (db_.scan(r) != expected(r))
        return fail(fmt::format("range scan differs (shape {}, bounds '{}' '{}')", shape,
                                a.substr(0, 20), b.substr(0, 20)));
    }
    const auto problems = structure_problems(db_);
    if (!problems.empty()) return fail("structural check failed: " + problems.front());
    return true;
  }

  void expect_same(const std::optional<std::string>& got, const std::optional<std::string>& want,
                   const char* what) {
    // Only the first mismatch is kept, and matched() reports it at the end of the batch. The
    // pointer is stored as is, so callers must pass string literals.
    if (got != want && !mismatch_) mismatch_ = what;
  }
  bool matched() {
    return mismatch_ == nullptr || fail(std::string("old value differs: ") + mismatch_);
  }
  void log(const char* op, const std::string& key, std::size_t value_size) {
    // The key is cut to 24 characters but its full size is logged, so long keys stay recognisable.
    ops_.push_back(fmt::format("{} '{}'({}) {}", op, key.substr(0, 24), key.size(), value_size));
  }
  // Always returns false, so that a check can report and stop in one return statement.
  bool fail(const std::string& what) {
    std::ostringstream text;
    text << what << " (page size " << page_size_ << ", seed " << seed_ << ", " << ops_.size()
         << " ops; the last ones:)\n";
    // With 200 entries the log shows 120 to 199. Commits, reopens and each key of a bulk operation
    // count as entries, so the number can exceed the `ops` given to run().
    const std::size_t from = ops_.size() > 80 ? ops_.size() - 80 : 0;
    for (std::size_t i = from; i < ops_.size(); ++i) text << "  " << i << ": " << ops_[i] << "\n";
    failure_ = text.str();
    return false;
  }

  std::uint32_t page_size_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  TreeDb db_;
  Model model_;
  std::vector<PageNumber> pending_free_;
  std::vector<std::string> ops_;
  const char* mismatch_ = nullptr;

  std::string failure_;

public:
  const std::string& failure() const { return failure_; }
};

} // namespace vora::tree_store::testing
