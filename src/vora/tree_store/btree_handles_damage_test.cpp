// Damaged files read through the handles: random bit flips in committed pages make verification
// false and reads `Corrupted`, never a stop; a damaged last commit of the one-phase protocol is
// repaired from the commit before it.
#include <random>

#include <gtest/gtest.h>

#include "testing/vora/btree_handles_test_support.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;
using page_store::file_backend::LossMode;
using Rows = std::vector<std::pair<std::string, std::string>>;

std::string key_of(int i) {
  return fmt::format("k{:05}", i);
}

void fill(HandleDb& db, int n, char value) {
  db.begin();
  for (int i = 0; i < n; ++i) db.put(key_of(i), std::string(30 + i % 20, value));
  db.commit();
}

std::vector<PageNumber> committed_pages(HandleDb& db) {
  std::vector<PageNumber> out;
  must(collect_table_pages({db.mem->get_data_root(), std::nullopt, std::nullopt}, *db.mem, out));
  return out;
}

// Every way of reading the tree either works or reports `Corrupted`; returns whether all worked
// and, if so, what a full scan gave.
std::optional<Rows> read_everything(HandleDb& db, int keys) {
  bool damaged = false;
  const auto expect_corrupted = [&](const StorageError& e) {
    EXPECT_TRUE(e.is<Corrupted>()) << e.message();
    damaged = true;
  };
  auto [lease, tree] = db.reader(ReadHint::Normal);
  for (int i = 0; i < keys; i += 7)
    if (auto g = tree.get(as_bytes(key_of(i))); !g) expect_corrupted(g.error());
  if (auto l = tree.last(); !l) expect_corrupted(l.error());
  const auto walked =
      for_each_table_page({tree.root(), std::nullopt, std::nullopt}, *db.mem,
                          [](PageNumber) -> std::expected<void, StorageError> { return {}; });
  if (!walked) expect_corrupted(walked.error());
  Rows rows;
  if (auto it = tree.range(KeyRange::all()); !it) {
    expect_corrupted(it.error());
  } else {
    while (true) {
      auto e = it->next();
      if (!e) {
        expect_corrupted(e.error());
        break;
      }
      if (!*e) break;
      rows.emplace_back(as_text((*e)->key()), as_text((*e)->value()));
    }
  }
  if (damaged) return std::nullopt;
  return rows;
}

TEST(BtreeHandlesDamage, RandomBitFlipsAreAMismatchAndCorruptedNeverAStop) {
  for (const std::uint32_t page_size : {512u, 4096u}) {
    HandleDb db(page_size);
    fill(db, 400, 'v');
    const auto intact = *read_everything(db, 400);
    std::vector<std::pair<std::size_t, std::size_t>> places; // offset and length of each page
    for (const auto page : committed_pages(db))
      places.emplace_back(db.offset_in_file(page), must(db.mem->get_page(page)).memory().size());
    std::mt19937_64 rng(page_size);
    int mismatches = 0;
    std::optional<std::pair<std::size_t, std::uint8_t>> flipped;
    for (int round = 0; round < 20; ++round) {
      const auto [at, length] = places[rng() % places.size()];
      const std::size_t byte = at + rng() % std::min<std::size_t>(length, 200);
      const auto bit = static_cast<std::uint8_t>(1u << (rng() % 8));
      SCOPED_TRACE(fmt::format("file byte {} bit {}", byte, bit));
      db.edit_file([&](auto& f) {
        if (flipped) f[flipped->first] ^= flipped->second; // the previous round's flip undone
        f[byte] ^= bit;
      });
      flipped.emplace(byte, bit);
      const auto verified = must(db.reader(ReadHint::Normal).second.verify_checksum());
      const auto read = read_everything(db, 400);
      if (verified) {
        // Only a flip outside the bytes a checksum covers goes unnoticed, and it changes nothing.
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, intact);
      } else {
        // A flip in a stored child checksum changes no read; any other shows as damage or a
        // changed value, never as a stop.
        ++mismatches;
      }
    }
    EXPECT_GT(mismatches, 10) << "most flips hit checksummed bytes";
  }
}

TEST(BtreeHandlesDamage, ADamagedLastOnePhaseCommitIsRepairedFromThePreviousOne) {
  const struct {
    const char* what;
    int entries;
    std::function<void(std::vector<std::uint8_t>&, std::size_t)> edit;
  } cases[] = {
      {"a flipped byte in the new root", 3, [](auto& f, std::size_t at) { f[at + 9] ^= 0x10; }},
      {"a new root whose first child lies outside the file", 300,
       [](auto& f, std::size_t at) {
         const std::size_t n = f[at + 2] | (f[at + 3] << 8);
         f[at + 8 + 16 * (n + 1) + 4] = 0x7F;
       }},
  };
  for (const auto& c : cases) {
    HandleDb db(512);
    fill(db, c.entries, 'a');
    const auto first = *read_everything(db, c.entries);
    db.begin();
    db.put(key_of(0), "second");
    db.commit();
    const auto at = db.offset_in_file(db.mem->get_data_root()->root_page);
    db.crash_and_edit(LossMode::KeepAll, 0, [&](auto& f) { c.edit(f, at); });
    const auto read = read_everything(db, c.entries);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(*read, first) << c.what;
    EXPECT_TRUE(must(db.reader().second.verify_checksum())) << c.what;
  }
}

} // namespace
} // namespace vora::tree_store
