/*
 * Checks that a store failure is logged once and that pending bytes are given back once, however
 * guards are moved or released.
 */
#include "kestrum-daemon/artifacts/artifact_state.hpp"

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::artifacts {
namespace {

TEST(ArtifactStateTest, FirstStoreFailureWarnsOnceWithItsError) {
  testing::LogCapture log;
  ArtifactState state;
  EXPECT_TRUE(report_store_failure(state, "I/O error: No space left on device (os error 28)"));
  // The flag belongs to the state, so a different error text does not bring a second warning.
  EXPECT_FALSE(report_store_failure(state, "later failure"));
  const auto lines = log.containing("failed to write artifact index");
  ASSERT_EQ(lines.size(), 1u);
  // Only the level and the end of the line are compared, which leaves its other leading fields
  // free.
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "kestrum_daemon::artifacts: failed to write artifact index: I/O error: No space left on "
      "device (os error 28) — new artifacts will not survive a restart"))
      << lines[0];
}

TEST(ArtifactStateTest, PendingBytesReturnExactlyOnce) {
  auto server = std::make_shared<server::ServerState>();
  std::shared_ptr<ArtifactState> state = server::artifact_state(server);
  EXPECT_EQ(state.get(), &server->artifacts);
  EXPECT_EQ(server.use_count(), 2); // the handle keeps the whole server state alive
  {
    // The guards add 100 + 20 = 120. Moving `a` changes nothing, and the first release of `moved`
    // leaves 20.
    PendingPersistGuard a(state, 100);
    PendingPersistGuard b(state, 20);
    EXPECT_EQ(state->pending_persist_bytes.load(), 120u);
    PendingPersistGuard moved(std::move(a));
    a.release(); // the moved-from guard owes nothing
    EXPECT_EQ(state->pending_persist_bytes.load(), 120u);
    moved.release();
    moved.release();
    EXPECT_EQ(state->pending_persist_bytes.load(), 20u);
  }
  // Leaving the scope returns the 20 of `b`; the two guards already emptied subtract nothing.
  EXPECT_EQ(state->pending_persist_bytes.load(), 0u);
  // Guards count bytes only and take no persist permit.
  EXPECT_EQ(state->persist_semaphore->available_permits(), kPersistPermits);
  EXPECT_FALSE(state->artifacts_loaded.load());
}

} // namespace
} // namespace kestrum_daemon::artifacts
