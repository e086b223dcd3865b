// The words the status mode puts on the figures a user reads first.
#include "kestrum-daemon/server/status_mode.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::server {
namespace {

// Pins the exact wording of the three formatting functions, mostly at the values where a unit
// appears or runs out.
TEST(StatusText, DurationsSizesAndRatiosReadAsAUserSaysThem) {
  EXPECT_EQ(duration_text(0), "0s");
  EXPECT_EQ(duration_text(59), "59s");
  EXPECT_EQ(duration_text(60), "1m 0s");
  EXPECT_EQ(duration_text(3 * 3600 + 2 * 60 + 1), "3h 2m 1s");
  // Hours keep growing past a day.
  EXPECT_EQ(duration_text(100 * 3600), "100h 0m 0s");

  EXPECT_EQ(size_text(0), "0 bytes");
  // The last size shown as plain bytes.
  EXPECT_EQ(size_text(1023), "1023 bytes");
  EXPECT_EQ(size_text(1536), "1.5 KiB");
  EXPECT_EQ(size_text(10'737'418'240), "10.0 GiB");
  EXPECT_EQ(size_text(std::uint64_t{5} << 50), "5.0 PiB");
  // No unit follows PiB, so the number itself passes 1024.
  EXPECT_EQ(size_text(std::uint64_t{2048} << 50), "2048.0 PiB");

  EXPECT_EQ(hits_text(0, 0), "no requests yet");
  EXPECT_EQ(hits_text(5, 2), "5 hits, 2 misses (71% hits)");
  // Misses alone still count as requests.
  EXPECT_EQ(hits_text(0, 3), "0 hits, 3 misses (0% hits)");
  EXPECT_EQ(hits_text(4, 0), "4 hits, 0 misses (100% hits)");
}

} // namespace
} // namespace kestrum_daemon::server
