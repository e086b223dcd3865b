// A stored savepoint must keep the pages of its state through a crash and the full repair that
// follows it, and through the commits after that repair.
#include <set>

#include "testing/vora/db_test_support.hpp"
#include "vora/page_bookkeeping.hpp"

namespace vora::testing {
namespace {

using tree_store::PERSISTENT_SAVEPOINTS;
using tree_store::page_store::savepoint_id_bytes;
using tree_store::page_store::SerializedSavepoint;
using Entries = std::map<std::string, std::string>;

// Round 7 gives 139 zeros and a 7, so all rounds take equal space and each value tells which
// commit wrote it.
Entries round_entries(int round) {
  Entries e;
  for (int i = 0; i < 80; ++i) e.emplace(fmt::format("k{:03}", i), fmt::format("{:0140}", round));
  return e;
}

TEST(SavepointsBreak, AStoredSavepointKeepsItsPagesThroughACrashAndItsRepair) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    DiskDb d(Builder{}.set_create_format(format).set_region_size(64 * 4096));
    SavedState saved;
    {
      auto db = std::make_optional(must(d.open()));
      put_all(*db, round_entries(0));
      auto tx = must(db->begin_write());
      SerializedSavepoint record;
      record.version = static_cast<std::uint8_t>(format);
      record.id = 1;
      // Id and root both come from the last commit, round 0, not from the transaction still open
      // here.
      record.transaction_id = must(db->memory()->get_last_committed_transaction_id());
      record.user_root = db->memory()->get_data_root();
      {
        auto& s = tx.state();
        std::lock_guard lock(s.system_lock);
        auto tree = must(open_system_table(s, PERSISTENT_SAVEPOINTS));
        must(tree->insert(savepoint_id_bytes(1), record.to_bytes()));
        close_system_table(s, PERSISTENT_SAVEPOINTS.name, *tree);
      }
      must(tx.commit());
      db.reset();
      // Opening reads the stored record, so the 30 rounds below run with the savepoint in force.
      db.emplace(must(d.open()));
      saved = SavedState::of(record.user_root, db->memory());
      for (int r = 1; r <= 30; ++r) put_all(*db, round_entries(r));
      d.crash(db);
    }
    // The second life opens the file that the first one repaired, wrote to and crashed, so a
    // repair must also leave the savepoint intact for the next repair.
    for (int life = 0; life < 2; ++life) {
      ProgressLog log;
      d.settings.set_repair_callback(log.callback());
      auto db = std::make_optional(must(d.open()));
      // The log lacks the 0.3 that is reported when a damaged primary makes the repair fall back.
      EXPECT_EQ(*log.seen, (std::vector<double>{0.0, 0.6, 0.9})) << "life " << life;
      // The pages are collected before the new rounds, so that any of them given up by those
      // commits is counted below.
      const auto pages = saved.pages(*db->memory());
      for (int r = 31; r <= 60; ++r) put_all(*db, round_entries(r));
      EXPECT_EQ(free_pages(*db->memory(), pages), 0u)
          << "format " << int(format) << " life " << life << ": pages of the savepoint reused";
      EXPECT_EQ(saved.entries(db->memory()), round_entries(0)) << "format " << int(format);
      EXPECT_EQ(read_all(*db), round_entries(60));
      d.crash(db);
    }
  }
}

} // namespace
} // namespace vora::testing
