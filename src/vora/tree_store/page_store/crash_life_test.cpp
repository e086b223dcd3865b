// Randomized lives of a database file under power losses, for every page size and region size
// the engine is tested with. VORA_CRASH_LIVES sets the number of lives per configuration.
#include "testing/vora/crash_life.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vora::tree_store::page_store {
namespace {

int lives() {
  const char* env = std::getenv("VORA_CRASH_LIVES");
  return env ? std::atoi(env) : 20;
}

TEST(CrashLife, RootsAndAllocationsSurviveRandomPowerLosses) {
  for (const auto& config : kCrashLifeConfigs) {
    CrashLifeStats total;
    for (int seed = 0; seed < lives(); ++seed) {
      CrashLife life(config, static_cast<std::uint64_t>(seed));
      const auto lived = life.run(8);
      ASSERT_TRUE(lived) << lived.error();
      total.power_losses += life.stats().power_losses;
      total.repairs += life.stats().repairs;
      total.losses_in_repair += life.stats().losses_in_repair;
    }
    // The lives must really have crashed and repaired, or they prove nothing.
    EXPECT_GT(total.repairs, 0u) << config.name;
    EXPECT_GT(total.losses_in_repair, 0u) << config.name;
  }
}

} // namespace
} // namespace vora::tree_store::page_store
