// Seeded random runs of inserts and deletes against std::map, committed and reopened, with
// every scan, random range and structural check compared after each commit.
#include <gtest/gtest.h>

#include "testing/vora/btree_model.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

TEST(BtreeModel, MatchesAnOrderedMapAcrossCommitsAndReopens) {
  for (const std::uint32_t page_size : {512u, 4096u}) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      ModelRun run(page_size, seed);
      ASSERT_TRUE(run.run(2500)) << run.failure();
    }
  }
}

TEST(BtreeModel, FixedWidthTreesMatchTheMapToo) {
  const TreeDescriptor shapes[] = {{6, 5, &StrKey::compare},
                                   {6, std::nullopt, &StrKey::compare},
                                   {std::nullopt, 8, &StrKey::compare}};
  for (const auto& d : shapes) {
    ModelRun run(512, 11, d);
    ASSERT_TRUE(run.run(1500)) << run.failure();
  }
}

} // namespace
} // namespace vora::tree_store
