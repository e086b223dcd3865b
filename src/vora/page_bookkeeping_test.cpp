/*
 * Checks how a commit files page lists and when it lets them go, on a crash-simulated database.
 * The two chunking tests file made-up page numbers inside an open transaction, read them back
 * through the system tree and abort, so those numbers are not committed. The remaining tests
 * commit real writes and read the lists from the committed roots, in the system tables or the
 * freed tree. Release is driven through the tracker: a read lease or a savepoint registered there
 * holds lists back, and the next commit after it ends drops them.
 */
#include "vora/page_bookkeeping.hpp"

#include <gtest/gtest.h>

#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::ReadHint;

// One decoded entry. The stored length is kept beside the pages because it is the reserved size,
// which the page count does not reveal: a chunk holding one page is as long as a full one.
struct ListEntry {
  TransactionIdWithPagination key;
  std::size_t value_length;
  std::vector<PageNumber> pages;
};

// Entries come in key order, so a transaction's chunk 0, which holds the end of its list, is
// returned first.
std::vector<ListEntry> entries_of(tree_store::BtreeRangeIter it) {
  std::vector<ListEntry> out;
  while (auto e = must(it.next()))
    out.push_back({must(TransactionIdWithPagination::from_bytes(e->key())), e->value().size(),
                   must(read_page_list(e->value()))});
  return out;
}

// The lists a system table holds in the running transaction.
template <class Table> std::vector<ListEntry> system_lists(WriteTransaction& tx, const Table& t) {
  auto& s = tx.state();
  // open_system_table expects its caller to hold this lock; it stays held until the table is
  // closed again.
  std::lock_guard lock(s.system_lock);
  auto table = must(open_system_table(s, t));
  auto out = entries_of(must(table->range(tree_store::KeyRange::all())));
  close_system_table(s, t.name, *table);
  return out;
}

// The lists of the last commit: of a system table, or of the freed tree.
std::vector<ListEntry> committed_lists(TxDb& db, std::string_view table) {
  const tree_store::TreeType type = tree_store::TreeType::of<PaginatedKey, PageListValue>();
  std::optional<TreeRoot> root;
  // An empty name selects the freed tree, which has its own root and no entry in the system table
  // tree.
  if (table.empty()) {
    root = db.mem->get_freed_root();
  } else {
    auto tree = must(tree_store::TableTree::open(db.mem->get_system_root(), ReadHint::Committed,
                                                 nullptr, db.mem));
    auto d =
        must(tree.get_table<PaginatedKey, PageListValue>(table, tree_store::TableKind::Normal));
    // A table that does not exist leaves the root unset and so reads as having no lists. Callers
    // that care about the difference must check for the table themselves.
    if (d) root = d->root;
  }
  auto tree = must(tree_store::Btree::open(root, ReadHint::Committed, nullptr, db.mem, type));
  return entries_of(must(tree.range(tree_store::KeyRange::all())));
}

// Distinct page numbers in ascending order that no allocator handed out, so a transaction that
// files them has to be aborted.
std::vector<PageNumber> fake_pages(std::size_t n) {
  std::vector<PageNumber> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(PageNumber{7, static_cast<std::uint32_t>(i), 0});
  return out;
}

// Half-open: `from` is included and `to` is not, matching the chunk bounds in the tables below.
std::vector<PageNumber> slice(const std::vector<PageNumber>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// With 400 pages to a chunk, 1000 pages become [600, 1000), [200, 600) and [0, 200) under indexes
// 0, 1 and 2. The 401 case leaves a single page for the second chunk.
TEST(PageBookkeeping, ListsAreFiledInChunksTakenFromTheEnd) {
  const auto pages = fake_pages(1000);
  const struct {
    const char* what;
    std::size_t pages;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  } cases[] = {
      {"1000 freed data pages", 1000, {{600, 1000}, {200, 600}, {0, 200}}},
      {"a full chunk and one more", 401, {{1, 401}, {0, 1}}},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps the table free of other lists, so the number of entries
    // can be compared exactly.
    TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION3);
    auto tx = db.begin();
    must(record_data_pages(tx.state(), slice(pages, 0, c.pages), {}));
    const auto lists = system_lists(tx, tree_store::DATA_PAGES_UNREACHABLE);
    ASSERT_EQ(lists.size(), c.chunks.size()) << c.what;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(lists[i].key, (TransactionIdWithPagination{tx.id(), i})) << c.what;
      // 2 + 8 * 400 = 3202. The last chunk is just as long although it holds fewer pages.
      EXPECT_EQ(lists[i].value_length, 3202u) << c.what;
      EXPECT_EQ(lists[i].pages, slice(pages, c.chunks[i].first, c.chunks[i].second)) << c.what;
    }
    // The filed pages are made up, so the transaction must not commit.
    must(tx.abort());
  }
}

// The caller's counter supplies the chunk indexes and moves on by one per chunk: 450 pages make
// chunks of 200, 200 and 50, stored under 5, 6 and 7, and leave the counter at 8.
TEST(PageBookkeeping, FreedSystemPagesAreStoredInChunksOf200) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION3);
  auto tx = db.begin();
  auto& s = tx.state();
  const auto pages = fake_pages(450);
  // store_freed_pages takes its input from this shared list, not from an argument, so the test
  // plants the pages here.
  s.system_freed_pages->pages = pages;
  std::uint64_t counter = 5;
  {
    // The block releases the lock before system_lists takes the same one below.
    std::lock_guard lock(s.system_lock);
    must(s.system_tree->store_freed_pages(tree_store::SYSTEM_PAGES_UNREACHABLE.name, tx.id(),
                                          counter));
  }
  EXPECT_EQ(counter, 8u);
  EXPECT_TRUE(s.system_freed_pages->pages.empty());
  const auto lists = system_lists(tx, tree_store::SYSTEM_PAGES_UNREACHABLE);
  ASSERT_EQ(lists.size(), 3u);
  const std::pair<std::size_t, std::size_t> expected[] = {{250, 450}, {50, 250}, {0, 50}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lists[i].key, (TransactionIdWithPagination{tx.id(), 5 + i}));
    // 2 + 8 * 200 = 1602, also for the last chunk with its 50 pages.
    EXPECT_EQ(lists[i].value_length, 1602u);
    EXPECT_EQ(lists[i].pages, slice(pages, expected[i].first, expected[i].second));
  }
  must(tx.abort());
}

// Clearing a table of 6000 rows frees enough pages to need more than two chunks of 100. They must
// appear in the freed tree under the clearing transaction's id, with chunk indexes running from 0
// without gaps.
TEST(PageBookkeeping, FormatTwoKeepsFreedPagesInTheFreedTree) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 6000; ++i) entries.emplace(fmt::format("k{:05}", i), "value");
  db.put_all(entries);
  auto tx = db.begin();
  const auto id = tx.id();
  {
    auto t = must(tx.open_table(kTextTable));
    must(t.clear());
  }
  must(tx.commit());
  const auto lists = committed_lists(db, "");
  ASSERT_GT(lists.size(), 2u);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].key, (TransactionIdWithPagination{id, i}));
    EXPECT_EQ(lists[i].value_length, 802u);
    // Only an upper bound, since the last chunk may be partly filled; its value is still 2 + 8 *
    // 100 = 802 bytes.
    EXPECT_LE(lists[i].pages.size(), 100u);
    listed += lists[i].pages.size();
  }
  EXPECT_GT(listed, 200u);
  // The page-list tables exist in format 2 too, and stay empty.
  auto system = must(
      tree_store::TableTree::open(db.mem->get_system_root(), ReadHint::Committed, nullptr, db.mem));
  // Existence is checked apart from emptiness because committed_lists gives an empty result for a
  // missing table too.
  for (const auto* t : {&tree_store::DATA_PAGES_UNREACHABLE, &tree_store::DATA_PAGES_ALLOCATED,
                        &tree_store::SYSTEM_PAGES_UNREACHABLE}) {
    EXPECT_TRUE(
        must(system.get_table<PaginatedKey, PageListValue>(t->name, tree_store::TableKind::Normal)))
        << t->name;
    EXPECT_TRUE(committed_lists(db, t->name).empty());
  }
  // Each item page_account returns becomes a failure of its own, so the test passes only when it
  // returns none.
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

class ReaderBound : public ::testing::TestWithParam<std::uint8_t> {};

// The reader registers at X, after the 'a' rows. The 'b' and 'c' commits then replace pages, and
// their lists must both survive. Once the reader is gone, the 'd' commit drops them and leaves
// only the list it filed itself.
TEST_P(ReaderBound, ListsStayWhileAReaderMaySeeThem) {
  TxDb db(Medium::CrashSimulated, 512, GetParam());
  // Format 3 files freed data pages in "data_pages_unreachable", format 2 in the freed tree.
  const std::string_view where = GetParam() == FILE_FORMAT_VERSION3 ? "data_pages_unreachable" : "";
  // Overwrites the same 200 keys with a new fill, so each call after the first frees data pages
  // the previous one wrote. Returns the id of the commit it made.
  auto rewrite = [&](char fill) {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 200; ++i) entries.emplace(fmt::format("k{:03}", i), std::string(40, fill));
    db.put_all(entries);
    return must(db.mem->get_last_committed_transaction_id());
  };
  // A set, because one transaction may have filed several chunks.
  auto ids_listed = [&] {
    std::set<TransactionId> ids;
    for (const auto& l : committed_lists(db, where)) ids.insert(l.key.transaction_id);
    return ids;
  };
  rewrite('a');
  const auto x = must(db.mem->get_last_committed_transaction_id());
  // Held in an optional so that the lease can be ended in the middle of the test.
  std::optional<TransactionLease> reader(
      must(TransactionLease::register_read(db.tracker, *db.mem)));
  const auto first = rewrite('b');
  const auto second = rewrite('c');
  EXPECT_GT(first, x);
  // The reader at X could still see what `first` and `second` freed.
  EXPECT_TRUE(ids_listed().contains(first));
  EXPECT_TRUE(ids_listed().contains(second));
  reader.reset();
  const auto third = rewrite('d');
  // With no reader every list below the committing transaction went.
  EXPECT_EQ(ids_listed(), (std::set<TransactionId>{third}));
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderBound,
                         ::testing::Values(FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3));

// Without a savepoint a commit leaves no allocated-page list behind, not even its own. With one
// registered, the next commit's list stays; after the release, a further commit clears that older
// list as well.
TEST(PageBookkeeping, AllocatedPagesAreKeptOnlyForSavepoints) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION3);
  db.put_all({{"a", "1"}});
  EXPECT_TRUE(committed_lists(db, "data_pages_allocated").empty());
  // A savepoint taken at the last commit keeps the pages of later transactions listed.
  const auto at = must(db.mem->get_last_committed_transaction_id());
  // Registered with the tracker alone, which is enough to hold the lists back; the release below
  // passes the same id and transaction.
  db.tracker->register_persistent_savepoint(1, at);
  db.put_all({{"b", "2"}});
  const auto after = must(db.mem->get_last_committed_transaction_id());
  const auto lists = committed_lists(db, "data_pages_allocated");
  ASSERT_FALSE(lists.empty());
  // The front entry has the lowest transaction id, so this also shows that nothing from the
  // savepoint's own commit or earlier is listed.
  EXPECT_EQ(lists.front().key.transaction_id, after);
  db.tracker->release_savepoint(1, at);
  db.put_all({{"c", "3"}});
  EXPECT_TRUE(committed_lists(db, "data_pages_allocated").empty());
}

} // namespace
} // namespace vora::testing
