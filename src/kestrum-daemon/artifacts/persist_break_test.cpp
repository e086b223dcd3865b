// Persist jobs against a clear that lands while they run: what the clear took must not come back
// after a restart.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/artifacts/persist_job.hpp"
#include "platform/runtime.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;

CachedArtifact artifact_of(std::string_view obj) {
  kestrum_protocol::ArtifactData d;
  d.outputs.push_back({"a.o", SharedBytes::copy_of(obj)});
  return CachedArtifact::from_artifact_data(d, std::vector<std::uint32_t>{0644});
}

TEST(PersistBreakTest, AClearDuringAPersistLeavesNeitherRecordNorFilesBehind) {
  platform::Runtime rt{2};
  testing::ArtifactDir dir;
  testing::ArtifactDir index_dir;
  auto state = std::make_shared<ArtifactState>();
  state->artifacts_dir = dir.path();
  auto opened = kestrum_artifact::ArtifactStore::open(index_dir / "index.vora");
  ASSERT_TRUE(opened);
  state->artifact_store = std::make_shared<kestrum_artifact::ArtifactStore>(std::move(*opened));

  const std::string key(64, 'a');
  const CachedArtifact a = artifact_of("object");
  state->artifacts_map.insert(key, a);
  RecordIndex records = store_records(state->artifact_store);
  std::future<void> cleared;
  // The clear arrives once the body has found its entry: the table is emptied as the Clear
  // request does, then the directory and the index on another thread. The body goes on when the
  // clear is done or, while the clear waits for the body, after a pause.
  records.forget = [&, forget = records.forget](const std::string& k) {
    state->artifacts_map.clear();
    cleared = std::async(std::launch::async, [&] { clear_kept_artifacts(*state); });
    (void)cleared.wait_for(std::chrono::milliseconds(300));
    return forget(k);
  };
  asio::co_spawn(rt.executor(),
                 persist_job(persist_inputs(state, key, a, PersistVariant::Compile, records)),
                 asio::use_future)
      .get();
  cleared.get();

  auto left = state->artifact_store->load_all();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "a record written after the clear is loaded at the next start";
  EXPECT_FALSE(fs::exists(dir / (key + "_0")));
}

} // namespace
} // namespace kestrum_daemon::artifacts
