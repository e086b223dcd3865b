/*
 * Runs the loading and disk collection tasks on a real runtime over a temporary store and observes
 * them from outside, through the log, the loaded flag, the stored keys and the files. Each test
 * fills the store before it spawns its task, because both tasks start working at once.
 */
#include "kestrum-daemon/server/artifact_tasks.hpp"

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/server/task_set.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using artifacts::testing::hex_key;
using kestrum_artifact::ArtifactIndex;
using kestrum_artifact::ArtifactStore;
using kestrum_testing::eventually;

// A server state over a temporary artifacts directory and index, its tasks on a real runtime.
class ArtifactTasksTest : public ::testing::Test {
protected:
  ArtifactTasksTest() {
    state_->artifacts.artifacts_dir = dir_.path();
    auto store = ArtifactStore::open(dir_ / "index.vora");
    // Thrown because fatal gtest assertions cannot be used in a constructor.
    if (!store) throw std::runtime_error(store.error().message());
    state_->artifacts.artifact_store = std::make_shared<ArtifactStore>(std::move(*store));
    state_->tasks = std::make_shared<TaskSet>(rt_.executor());
  }
  ~ArtifactTasksTest() override {
    // The collection task never returns by itself, so it has to be cancelled, and the set seen
    // empty, before the runtime is shut down.
    state_->tasks->cancel_all();
    EXPECT_TRUE(state_->tasks->wait_empty_for(std::chrono::seconds(60)));
    rt_.shutdown();
  }
  std::vector<std::string> stored_keys() {
    return artifacts::testing::stored_keys(*state_->artifacts.artifact_store);
  }

  // Members are destroyed in reverse order, so the log capture and the directory outlast the
  // runtime whose tasks use them.
  artifacts::testing::LogCapture log_;
  artifacts::testing::ArtifactDir dir_;
  platform::Runtime rt_{2};
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
};

TEST_F(ArtifactTasksTest, LoadingLogsWhatItLoadedAndMarksTheEnd) {
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(state_->artifacts.artifact_store->insert(
        hex_key(c), artifacts::testing::stored_record({"x.o"}, {"x"})));
  state_->tasks->spawn([s = state_] { return artifact_loading_task(s); });
  // The task sets the flag as its last step, after the log line, so the checks below need no
  // further waiting.
  EXPECT_TRUE(eventually([&] { return state_->artifacts.artifacts_loaded.load(); }));
  EXPECT_EQ(state_->artifacts.artifacts_map.size(), 3u);
  const auto lines = log_.containing("background artifact loading complete");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("kestrum_daemon::server: background artifact loading complete "
                                 "loaded=3"))
      << lines[0];
}

TEST_F(ArtifactTasksTest, DiskCollectionRunsAtOnceThenEveryIntervalAndForgetsWhatItDeleted) {
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Two files of 600 bytes make 1200, over the budget of 1000 used below; deleting one leaves 600,
  // which fits.
  for (char c : {'a', 'b'}) {
    dir_.write(hex_key(c) + "_0", std::string(600, c));
    ASSERT_TRUE(state_->artifacts.artifact_store->insert(
        hex_key(c), ArtifactIndex::create({"x.o"}, {600}, {}, {}, 0)));
  }
  // Makes the file of 'a' clearly the older one, so it is the one to be collected.
  fs::last_write_time(dir_ / (hex_key('a') + "_0"), an_hour_ago);
  state_->tasks->spawn(
      [s = state_] { return disk_gc_task(s, 1000, std::chrono::milliseconds(50)); });
  EXPECT_TRUE(eventually([&] { return !log_.containing("initial disk GC").empty(); }));
  EXPECT_NE(log_.containing("initial disk GC")[0].find("freed_bytes=600 artifacts_removed=1"),
            std::string::npos);
  EXPECT_EQ(stored_keys(), std::vector<std::string>{hex_key('b')});

  // A later run, over the budget again.
  dir_.write(hex_key('c') + "_0", std::string(700, 'c'));
  // The 600 bytes of 'b' and 700 of 'c' make 1300, over 1000 again, and 'b' is now the older. No
  // record was inserted for 'c', so the store ends up empty. The searched text includes the log
  // target so that the "initial disk GC" line cannot match.
  EXPECT_TRUE(
      eventually([&] { return !log_.containing("kestrum_daemon::server: disk GC ").empty(); }));
  EXPECT_FALSE(fs::exists(dir_ / (hex_key('b') + "_0")));
  EXPECT_TRUE(stored_keys().empty());
}

} // namespace
} // namespace kestrum_daemon::server
