// The handle rules: holders of a page's bytes keep them, writable guards block the next
// operation, and releases report instead of throwing.
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/btree_mutator.hpp"
#include "vora/tree_store/btree_test_support.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// The crash hook gets nothing but the panic, so what it saw goes into these two globals for the
// tests to read.
int reports = 0;
std::string last_report;
void count_report(const platform::Panic& p) noexcept {
  ++reports;
  last_report = p.message();
}

// Installs the counting hook for one test and puts the old one back, also when an ASSERT returns
// early. The constructor resets reports but leaves last_report, so check the count before trusting
// the text.
struct CountedReports {
  // A member initializer runs before the constructor body, so this saves the old hook before it is
  // replaced.
  platform::CrashHook previous = platform::crash_hook();
  CountedReports() {
    reports = 0;
    platform::set_crash_hook(&count_report);
  }
  ~CountedReports() { platform::set_crash_hook(previous); }
};

// Joins the keys in scan order without a separator, which is unambiguous for one-letter keys.
std::string keys(TreeDb& db) {
  std::string out;
  for (const auto& [k, v] : db.scan()) out += k;
  return out;
}

TEST(GuardRules, ARangeItemKeepsItsBytesThroughAnInsertAndADelete) {
  TreeDb db;
  for (const auto* k : {"b", "d", "f"}) db.put(k, std::string(50, *k));
  const auto leaf = db.root->root_page;
  // The leaf must belong to the running transaction. A committed leaf would be copied anyway, and
  // the copy checked below would prove nothing about the item.
  ASSERT_TRUE(db.mem->uncommitted(leaf));
  auto it = ok(BtreeRangeIter::make(KeyRange::all(), leaf, db.mem, db.desc));
  const auto item = *ok(it.next());
  const std::vector<std::uint8_t> before(item.page.memory().begin(), item.page.memory().end());

  EXPECT_FALSE(db.put("c", "new")) << "would fit in place, but the item holds the leaf";
  EXPECT_NE(db.root->root_page, leaf) << "copied instead";
  EXPECT_EQ(db.del("d"), std::string(50, 'd'));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), item.page.memory().begin()));
  EXPECT_EQ(text_of(item.key()), "b");
  // b, d and f, plus c, minus d.
  EXPECT_EQ(db.scan().size(), 3u);
  check_tree(db);
}

TEST(GuardRules, ACountedIteratorSeesItsTreeAsItWasThroughChanges) {
  TreeDb db(512);
  // The padding makes text order equal number order, and 300 entries of 30 bytes need many
  // 512-byte leaves.
  for (int i = 0; i < 300; ++i) db.put(fmt::format("{:04}", i), std::string(30, 'a' + i % 26));
  const auto before = db.scan();
  // Passing db.guards makes this a counted iterator; the test above leaves that argument out.
  auto it =
      ok(BtreeRangeIter::make(KeyRange::all(), db.root->root_page, db.mem, db.desc, db.guards));
  std::vector<std::pair<std::string, std::string>> seen;
  auto step = [&] {
    const auto e = ok(it.next());
    if (e) seen.emplace_back(text_of(e->key()), text_of(e->value()));
    return e.has_value();
  };
  for (int i = 0; i < 10; ++i) step();
  // Leaves the iterator has not reached yet are rebuilt, emptied and merged: their pages must
  // be neither changed nor handed out again while it lives.
  for (int i = 0; i < 300; i += 3) db.del(fmt::format("{:04}", i));
  // "0000x" sorts directly after "0000", so the 150 larger entries spread over the whole tree.
  for (int i = 0; i < 300; i += 2) db.put(fmt::format("{:04}x", i), std::string(50, 'z'));
  // Key "0001" is still there, since just multiples of three were deleted, and the new value is
  // shorter. The panic is therefore not about a missing key or a lack of room.
  EXPECT_THROW((void)db.mutator().replace_value_in_place(bytes_of("0001"), bytes_of("b")),
               platform::Panic);
  while (step()) {
  }
  // seen also holds the ten entries read before the changes, so this compares the complete scan.
  EXPECT_EQ(seen, before);
  EXPECT_EQ(db.guards->iterators, 0u) << "an exhausted iterator no longer counts";
  check_tree(db);
}

TEST(GuardRules, AnOperationWithALiveWritableGuardIsRefusedBeforeAnyRead) {
  TreeDb db;
  for (const auto* k : {"a", "b", "c", "d"}) db.put(k, std::string(700, *k));
  auto removal = ok(db.mutator().remove(bytes_of("b")));
  // The test needs the kind of removal that finishes when its guard is released, because that
  // guard is writable until then.
  ASSERT_TRUE(removal && removal->removes_on_release());
  const auto root = *db.root;
  // The mutator is made inside the try, so a refusal counts whether it comes from making it or
  // from the operation.
  for (int op = 0; op < 3; ++op) {
    try {
      auto m = db.mutator();
      if (op == 0) (void)m.insert(bytes_of("d"), bytes_of("1"));
      if (op == 1) (void)m.remove(bytes_of("a"));
      if (op == 2) (void)m.replace_value_in_place(bytes_of("a"), bytes_of("1"));
      ADD_FAILURE() << "operation " << op << " ran";
    } catch (const platform::Panic& p) {
      EXPECT_NE(p.message().find("release it before the next operation"), std::string::npos);
    }
    EXPECT_EQ(*db.root, root);
  }
  removal.reset();
  EXPECT_EQ(db.guards->live, 0u);
  auto inserted = ok(db.mutator().insert(bytes_of("e"), bytes_of("2")));
  EXPECT_THROW((void)db.mutator().remove(bytes_of("e")), platform::Panic)
      << "the new value's location is a writable guard too";
  inserted.new_value.release();
  EXPECT_EQ(db.del("e"), "2");
  // The released guard removed b, and e was deleted again.
  EXPECT_EQ(keys(db), "acd");
}

TEST(GuardRules, ABrokenReleaseReportsOnceAndNothingThrows) {
  CountedReports counted;
  TreeDb db;
  const auto leaf = make_leaf(db, {{"a", "1"}, {"b", "2"}});
  {
    // The leaf has pairs 0 and 1, so the removal at position 7 must fail when the block ends. The
    // failure goes to the hook, and the live count still drops.
    auto guard = ValueGuard::removing(ok(db.mem->get_page_mut(leaf)), 7, 0, 1, db.desc, db.guards);
    EXPECT_EQ(db.guards->live, 1u);
  }
  EXPECT_EQ(reports, 1);
  EXPECT_NE(last_report.find("removal of a pair that does not exist"), std::string::npos);
  EXPECT_EQ(db.guards->live, 0u);
  // While an exception unwinds, a release only drops its holder.
  try {
    // Pair 0 exists, so a normal release would remove it. Both pairs must survive here.
    auto guard = ValueGuard::removing(ok(db.mem->get_page_mut(leaf)), 0, 0, 1, db.desc, db.guards);
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(reports, 1);
  const auto page = db.page(leaf);
  EXPECT_EQ(ok(LeafAccessor::open(page.memory(), db.desc, leaf)).num_pairs(), 2u);
}

TEST(GuardRules, ARollbackUnderALiveRemovalGuardIsAnInternalFailureThatEndsNothing) {
  // Takes whatever the late release reports; the number is not checked.
  CountedReports counted;
  TreeDb db;
  for (const auto* k : {"a", "b", "c", "d"}) db.put(k, std::string(700, *k));
  auto removal = ok(db.mutator().remove(bytes_of("b")));
  ASSERT_TRUE(removal && removal->removes_on_release());
  EXPECT_THROW(db.mem->rollback_uncommitted_writes(), platform::Panic);
  removal.reset(); // the process goes on
  EXPECT_EQ(db.guards->live, 0u);
}

TEST(GuardRules, PagesHeldWritableOrCommittedAreProtected) {
  TreeDb db;
  db.put("a", "1");
  const auto leaf = db.root->root_page;
  {
    auto held = ok(db.mem->get_page_mut(leaf));
    EXPECT_FALSE(held.shared());
    const auto read = db.mem->get_page(leaf);
    ASSERT_FALSE(read);
    EXPECT_NE(corruption_detail(read.error()).find("held writable"), std::string::npos);
  }
  {
    // The order matters: a reader that comes first does not block write access, but the writable
    // handle then says it is shared.
    const auto reader = db.page(leaf);
    auto shared = ok(db.mem->get_page_mut(leaf));
    EXPECT_TRUE(shared.shared()) << "a read-only handle still holds the buffer";
  }
  db.commit();
  try {
    (void)db.mem->get_page_mut(leaf);
    ADD_FAILURE() << "write access to a committed page";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "write access to a committed page");
  }
}

TEST(GuardRules, ReplaceInPlaceRefusesASharedPage) {
  TreeDb db;
  db.put("a", "value");
  const auto held = db.page(db.root->root_page);
  try {
    (void)db.mutator().replace_value_in_place(bytes_of("a"), bytes_of("v"));
    ADD_FAILURE() << "replaced a shared page";
  } catch (const platform::Panic& p) {
    EXPECT_NE(p.message().find("cannot copy"), std::string::npos);
  }
  // Reads through the handle taken before the attempt, so a change to the shared buffer would
  // show.
  EXPECT_EQ(
      text_of(
          ok(LeafAccessor::open(held.memory(), db.desc, held.get_page_number())).entry(0)->value),
      "value");
}

} // namespace
} // namespace vora::tree_store
