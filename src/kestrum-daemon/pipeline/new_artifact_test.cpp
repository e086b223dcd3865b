#include "kestrum-daemon/pipeline/new_artifact.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/server/task_set.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace kestrum_daemon::pipeline {
namespace {

using artifacts::testing::hex_key;
using kestrum_artifact::ArtifactStore;
using kestrum_testing::eventually;

// A server state over a temporary artifacts directory and index, its tasks on a real runtime.
class NewArtifactTest : public ::testing::Test {
protected:
  NewArtifactTest() {
    state_->artifacts.artifacts_dir = dir_.path();
    auto store = ArtifactStore::open(dir_ / "index.vora");
    if (!store) throw std::runtime_error(store.error().message());
    state_->artifacts.artifact_store = std::make_shared<ArtifactStore>(std::move(*store));
    state_->tasks = std::make_shared<server::TaskSet>(rt_.executor());
  }
  ~NewArtifactTest() override {
    state_->tasks->cancel_all();
    EXPECT_TRUE(state_->tasks->wait_empty_for(std::chrono::seconds(60)));
    rt_.shutdown();
  }
  std::vector<std::string> stored_keys() {
    return artifacts::testing::stored_keys(*state_->artifacts.artifact_store);
  }

  artifacts::testing::ArtifactDir dir_;
  platform::Runtime rt_{2};
  std::shared_ptr<server::ServerState> state_ = std::make_shared<server::ServerState>();
};

// After a miss: the artifact is in the table at once, its files and record follow, and its
// payload bytes count as pending until then.
TEST_F(NewArtifactTest, ANewArtifactIsServedFromMemoryUntilItsJobHasWrittenIt) {
  kestrum_protocol::ArtifactData data;
  data.outputs.push_back({"a.o", platform::SharedBytes::copy_of("object")});
  store_new_artifact(*state_, hex_key('d'),
                     artifacts::CachedArtifact::from_artifact_data(data, std::nullopt),
                     artifacts::PersistVariant::Compile);
  EXPECT_TRUE(state_->artifacts.artifacts_map.contains(hex_key('d')));
  EXPECT_TRUE(eventually([&] { return stored_keys() == std::vector<std::string>{hex_key('d')}; }));
  EXPECT_EQ(kestrum_testing::read_file(dir_ / (hex_key('d') + "_0")), "object");
  EXPECT_TRUE(eventually([&] { return state_->artifacts.pending_persist_bytes.load() == 0; }));
}

} // namespace
} // namespace kestrum_daemon::pipeline
