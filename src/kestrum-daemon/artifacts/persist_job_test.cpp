/*
 * Drives whole persist jobs over payload files on disk and the in-memory table, and checks what is
 * left in both. Apart from one test that opens an ArtifactStore, the index is replaced by a
 * recorder that logs the calls and can hold or fail a body. An artifact has to be in the table
 * before its job runs, because the body compares the entry's payload list with its own and stops
 * on a difference. Tests wait on a job's future before they read its final results.
 */
#include "kestrum-daemon/artifacts/persist_job.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_testing::eventually;
using kestrum_testing::read_file;

// Pads the decimal number with leading zeros to 64 characters, as payload writing refuses anything
// but a handler key. For 12 that is 62 zeros and then "12"; decimal digits are valid hex digits.
std::string key_of(int i) {
  std::string k = std::to_string(i);
  return std::string(64 - k.size(), '0') + k;
}

// Output 0 gets mode 0644 and output 1 gets 0600, matched by position, so a test can tell from the
// mode bits which file it looks at.
CachedArtifact artifact_of(std::string_view a, std::string_view b) {
  kestrum_protocol::ArtifactData d;
  d.outputs.push_back({"a.o", SharedBytes::copy_of(a)});
  d.outputs.push_back({"a.d", SharedBytes::copy_of(b)});
  return CachedArtifact::from_artifact_data(d, std::vector<std::uint32_t>{0644, 0600});
}

// Records what reached the index, optionally failing or holding the body until let go.
struct Recorder {
  // Guards the fields below while jobs run. Tests set hold, fail and on_forget before starting a
  // job and read the lists after its future is ready.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> keys;
  // Counts calls to record on entry, including those then held or failed, whereas keys grows only
  // when a call succeeds.
  int entered = 0;
  bool hold = false;
  std::optional<std::string> fail;

  std::vector<std::string> forgotten;
  std::function<void(const std::string&)> on_forget;

  // The two functions capture this recorder by pointer, so it must outlive the jobs that were
  // given them.
  RecordIndex fn() {
    RecordIndex out;
    out.forget = [this](const std::string& key) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      // Runs with mu held, so a callback must not call entered_now or let_go, which lock the same
      // mutex.
      if (on_forget) on_forget(key);
      forgotten.push_back(key);
      return {};
    };
    out.record = [this](const std::string& key,
                        const ArtifactIndex&) -> std::expected<void, std::string> {
      std::unique_lock lock(mu);
      ++entered;
      // The wait gives up mu while it blocks, which lets several bodies be held here together and
      // lets entered_now read the count meanwhile.
      cv.wait(lock, [&] { return !hold; });
      if (fail) return std::unexpected(*fail);
      keys.push_back(key);
      return {};
    };
    return out;
  }
  void let_go() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int entered_now() {
    std::lock_guard lock(mu);
    return entered;
  }
};

class PersistJobTest : public ::testing::Test {
protected:
  PersistJobTest() { state_->artifacts_dir = dir_.path(); }

  // Puts the artifact into the table as a handler would and runs its job to the end.
  void persist(const std::string& key, const CachedArtifact& a,
               PersistVariant v = PersistVariant::Compile) {
    state_->artifacts_map.insert(key, a);
    asio::co_spawn(rt_.executor(), persist_job(persist_inputs(state_, key, a, v, recorder_.fn())),
                   asio::use_future)
        .get();
  }
  // False both for an entry whose payloads were dropped and for a key with no entry at all.
  bool has_payloads(const std::string& key) {
    return state_->artifacts_map
        .read(key, [](const CachedArtifact& a) { return a.payloads != nullptr; })
        .value_or(false);
  }

  platform::Runtime rt_{2};
  testing::ArtifactDir dir_;
  std::shared_ptr<ArtifactState> state_ = std::make_shared<ArtifactState>();
  Recorder recorder_;
};

TEST_F(PersistJobTest, StoresPayloadsThenTheRecordAndLetsTheEntryReadThemBack) {
  const std::string key = key_of(1);
  persist(key, artifact_of("object", "deps"));
  EXPECT_EQ(read_file(dir_ / (key + "_0")), "object");
  EXPECT_EQ(testing::permission_bits(dir_ / (key + "_1")), 0600u);
  EXPECT_EQ(recorder_.keys, std::vector<std::string>{key});
  EXPECT_EQ(state_->pending_persist_bytes.load(), 0u);
  EXPECT_FALSE(has_payloads(key)); // dropped after the persist
  // The aliasing shared_ptr points at the map inside the state but shares ownership of the whole
  // state, which therefore lives as long as the coroutine holds it.
  auto back =
      asio::co_spawn(rt_.executor(),
                     ensure_payloads(std::shared_ptr<ArtifactMap>(state_, &state_->artifacts_map),
                                     dir_.path(), key),
                     asio::use_future)
          .get();
  ASSERT_TRUE(back);
  EXPECT_EQ((**back)[1].view(), "deps");
}

TEST_F(PersistJobTest, APayloadThatCannotBeWrittenStoresNoRecord) {
  const std::string key = key_of(2);
  // A directory already sits at the final path of payload 0, so the finished file cannot be
  // renamed onto it. Payload 1 has a free path and is still written.
  fs::create_directory(dir_ / (key + "_0"));
  persist(key, artifact_of("object", "deps"));
  EXPECT_TRUE(recorder_.keys.empty());
  EXPECT_EQ(recorder_.entered_now(), 0);
  EXPECT_EQ(read_file(dir_ / (key + "_1")), "deps");
  EXPECT_EQ(state_->pending_persist_bytes.load(), 0u);
  EXPECT_TRUE(has_payloads(key)); // still served from memory
}

TEST_F(PersistJobTest, FailingRecordsWarnOnceAndKeepThePayloadsInMemory) {
  testing::LogCapture log;
  recorder_.fail = "I/O error: Input/output error (os error 5)";
  persist(key_of(3), artifact_of("a", "b"));
  // A second job with another key fails the same way, so the single log line expected below shows
  // that the report is not repeated.
  persist(key_of(4), artifact_of("c", "d"));
  EXPECT_EQ(log.containing("failed to write artifact index").size(), 1u);
  EXPECT_TRUE(has_payloads(key_of(3)));
  EXPECT_EQ(state_->pending_persist_bytes.load(), 0u);
}

TEST_F(PersistJobTest, AJobOfAReplacedArtifactLeavesTheKeyToTheNewerOne) {
  // Two runs of one key gave outputs of equal sizes; the older job runs last. It must neither
  // overwrite the newer files nor store its record over the newer one.
  const std::string key = key_of(5);
  const CachedArtifact older = artifact_of("old-obj", "old-dep");
  const CachedArtifact newer = artifact_of("new-obj", "new-dep");
  state_->artifacts_map.insert(key, older);
  // Captures the older list and reserves its 14 bytes now, but the job starts after the newer one
  // has ended. By then the entry no longer holds the older list, so the body stops before it calls
  // forget, and the reservation is still released.
  PersistInputs stale = persist_inputs(state_, key, older, PersistVariant::Compile, recorder_.fn());
  persist(key, newer);
  asio::co_spawn(rt_.executor(), persist_job(std::move(stale)), asio::use_future).get();
  EXPECT_EQ(read_file(dir_ / (key + "_0")), "new-obj");
  EXPECT_EQ(read_file(dir_ / (key + "_1")), "new-dep");
  EXPECT_EQ(recorder_.keys, std::vector<std::string>{key});
  EXPECT_EQ(state_->pending_persist_bytes.load(), 0u);
  // A job whose entry is gone writes nothing either.
  const std::string removed = key_of(6);
  state_->artifacts_map.insert(removed, older);
  PersistInputs orphan =
      persist_inputs(state_, removed, older, PersistVariant::Compile, recorder_.fn());
  // Removed after the inputs were built, so the body looks up a missing key, and the lookup's
  // fallback of false stops it.
  state_->artifacts_map.remove(removed);
  asio::co_spawn(rt_.executor(), persist_job(std::move(orphan)), asio::use_future).get();
  EXPECT_FALSE(fs::exists(dir_ / (removed + "_0")));
  EXPECT_EQ(recorder_.keys, std::vector<std::string>{key});
}

// A crash between the renames of a key's files must not leave a record over files of two runs:
// the older record goes first.
TEST_F(PersistJobTest, TheKeysOlderRecordGoesBeforeItsFilesAreReplaced) {
  const std::string key = key_of(7);
  // Plays the file left by an earlier run, so that the callback can tell old content from new.
  dir_.write(key + "_0", "old-obj");
  std::optional<std::string> seen;
  // Reads the file at the moment forget is called. Seeing "old-obj" there proves that no rename
  // has happened yet.
  recorder_.on_forget = [&](const std::string& k) { seen = read_file(dir_ / (k + "_0")); };
  persist(key, artifact_of("new-obj", "new-dep"));
  EXPECT_EQ(seen, "old-obj");
  EXPECT_EQ(recorder_.forgotten, std::vector<std::string>{key});
  EXPECT_EQ(read_file(dir_ / (key + "_0")), "new-obj");
}

// The same through the index itself: a replaced artifact leaves one record, the newer one.
TEST_F(PersistJobTest, TheIndexHoldsTheNewestRecordOfAKey) {
  auto store = kestrum_artifact::ArtifactStore::open(dir_ / "index.vora");
  ASSERT_TRUE(store);
  auto shared = std::make_shared<kestrum_artifact::ArtifactStore>(std::move(*store));
  const std::string key = key_of(8);
  // The two objects differ in length, 5 and 7 bytes, so the sizes in the surviving record tell
  // which run it came from: {7, 1} is the second.
  for (std::string_view obj : {"first", "second!"}) {
    const CachedArtifact a = artifact_of(obj, "d");
    state_->artifacts_map.insert(key, a);
    asio::co_spawn(
        rt_.executor(),
        persist_job(persist_inputs(state_, key, a, PersistVariant::Compile, store_records(shared))),
        asio::use_future)
        .get();
  }
  auto all = shared->load_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().second.output_sizes, (std::vector<std::uint64_t>{7, 1}));
  EXPECT_EQ(read_file(dir_ / (key + "_0")), "second!");
}

TEST_F(PersistJobTest, ANinthJobWaitsForAPermit) {
  // Each body that reaches record now stays there and keeps its permit, so permits run out after
  // eight jobs.
  recorder_.hold = true;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 9; ++i) {
    const std::string key = key_of(10 + i);
    const CachedArtifact a = artifact_of("x", "y");
    state_->artifacts_map.insert(key, a);
    done.push_back(asio::co_spawn(
        rt_.executor(),
        persist_job(persist_inputs(state_, key, a, PersistVariant::Link, recorder_.fn())),
        asio::use_future));
  }
  // Polled, because the bodies reach the recorder at their own pace on the blocking pool.
  EXPECT_TRUE(eventually([&] { return recorder_.entered_now() == 8; }));
  EXPECT_TRUE(eventually([&] { return state_->persist_semaphore->waiting() == 1; }));
  // Counted again once the ninth job is known to be queued, to show that it did not slip past the
  // semaphore.
  EXPECT_EQ(recorder_.entered_now(), 8);
  // Bytes are reserved when the inputs are built, before a permit is asked for, so the waiting job
  // counts too: 9 jobs of "x" and "y" make 18.
  EXPECT_EQ(state_->pending_persist_bytes.load(), 9u * 2);
  // Must come before the futures are waited on, since the held bodies cannot end without it.
  recorder_.let_go();
  for (auto& f : done) f.get();
  EXPECT_EQ(recorder_.entered, 9);
  EXPECT_EQ(state_->pending_persist_bytes.load(), 0u);
  EXPECT_EQ(state_->persist_semaphore->available_permits(), kPersistPermits);
}

} // namespace
} // namespace kestrum_daemon::artifacts
