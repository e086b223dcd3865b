/*
 * Exercises start-up loading, legacy migration and disk collection against an index file and
 * payload files in a temporary directory. The fixture owns an `ArtifactState` whose store lies
 * beside the artifacts directory; `reopen` renews only the store, so a test that imitates a
 * restart must also empty the table. The tests prepare files, records or table entries, call the
 * code, and compare its count with what the table, the index, the directory or the log then hold.
 */
#include "kestrum-daemon/artifacts/artifact_loading.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_artifact::ArtifactStore;
using kestrum_protocol::ArtifactData;
using kestrum_testing::read_file;
using testing::hex_key;

// A record as a persist job stores it: outputs of `sizes` zero bytes, with their hashes.
ArtifactIndex record_of(std::vector<std::uint64_t> sizes) {
  std::vector<std::string> names;
  std::vector<SharedBytes> bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    names.push_back("out" + std::to_string(i));
    bytes.push_back(SharedBytes(std::vector<std::uint8_t>(sizes[i])));
  }
  // `sizes` is moved away here, so the zero-filled buffers had to be made from it first.
  ArtifactIndex index =
      ArtifactIndex::create(std::move(names), std::move(sizes), SharedBytes::copy_of("so"), {}, 0);
  index.seal_payloads(bytes);
  return index;
}

// An artifacts directory with its index beside it, as the daemon keeps them.
class LoadingTest : public ::testing::Test {
protected:
  LoadingTest() {
    fs::create_directory(dir_ / "artifacts");
    state_.artifacts_dir = NormalizedPath(dir_ / "artifacts");
    reopen();
  }
  void reopen() {
    // The fixture lets go of the old store before opening the file again, so it does not hold two
    // stores on one index.
    state_.artifact_store.reset();
    auto store = ArtifactStore::open(dir_.fs() / "index.vora");
    // Throws because a fatal gtest assertion cannot be used in a constructor, from which this is
    // called; the forked child below also relies on catching it.
    if (!store) throw std::runtime_error(store.error().message());
    state_.artifact_store = std::make_shared<ArtifactStore>(std::move(*store));
  }
  fs::path payload(const std::string& name) const { return dir_ / "artifacts" / name; }
  void write_meta(const std::string& name, std::vector<std::pair<std::string, std::string>> outs,
                  std::string stdout_text = "legacy out") {
    ArtifactData d;
    for (auto& [n, bytes] : outs) d.outputs.push_back({n, SharedBytes::copy_of(bytes)});
    d.stdout_bytes = SharedBytes::copy_of(stdout_text);
    auto bytes = kestrum_protocol::encode_payload(d);
    ASSERT_TRUE(bytes);
    dir_.write("artifacts/" + name, std::string(bytes->begin(), bytes->end()));
  }
  std::vector<std::string> stored_keys() { return testing::stored_keys(*state_.artifact_store); }
  // False both for an entry without payloads and for an absent key, so a false result proves an
  // entry only together with a check of the table's size.
  bool in_memory(const std::string& key) {
    return state_.artifacts_map
        .read(key, [](const CachedArtifact& a) { return a.payloads != nullptr; })
        .value_or(false);
  }

  // Declared before `state_`, so it is destroyed after it: the state drops its store before the
  // directory is removed.
  testing::ArtifactDir dir_;
  ArtifactState state_;
};

TEST_F(LoadingTest, StoredRecordsEnterTheTableWithoutPayloadsAndNewerEntriesStay) {
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(state_.artifact_store->insert(hex_key(c), record_of({4})));
  write_meta(hex_key('d') + ".meta", {{"d.o", "dddd"}}); // not looked at while records exist
  kestrum_protocol::ArtifactData made;
  made.outputs.push_back({"fresh.o", SharedBytes::copy_of("fresh")});
  // Key b is now both in the index and in the table, the latter with its payloads in memory, as if
  // a request had stored it before loading began.
  state_.artifacts_map.insert(hex_key('b'), CachedArtifact::from_artifact_data(made, std::nullopt));

  // An older daemon's record carries no payload hashes: taken for absent.
  ArtifactIndex unchecked = record_of({4});
  unchecked.payload_hashes.reset();
  ASSERT_TRUE(state_.artifact_store->insert(hex_key('e'), unchecked));

  testing::LogCapture log;
  // Records a, b and c count and e is skipped. The count covers b although `try_insert` leaves the
  // entry already there, so it is the number of usable records, not of insertions.
  EXPECT_EQ(load_artifact_index(state_), 3u);
  EXPECT_EQ(state_.artifacts_map.size(), 3u);
  EXPECT_FALSE(state_.artifacts_map.contains(hex_key('e')));
  EXPECT_FALSE(in_memory(hex_key('a')));
  EXPECT_TRUE(in_memory(hex_key('b'))) << "the entry a request made meanwhile is newer";
  EXPECT_TRUE(fs::exists(payload(hex_key('d') + ".meta")));
  EXPECT_TRUE(log.containing("migrated").empty());
}

TEST_F(LoadingTest, AnEmptyIndexMigratesLegacyFilesWhosePayloadsAreInPlace) {
  const std::string x = hex_key('1');
  const std::string y = hex_key('2');
  const std::string stuck = hex_key('3');
  write_meta(x + ".meta", {{"x.o", "object"}});
  write_meta(y + ".meta", {{"y.o", "yy"}, {"y.d", "deps"}});
  // A payload that cannot be written: its legacy file is the only copy and stays.
  write_meta(stuck + ".meta", {{"s.o", "s"}});
  // The directory occupies the name that output 0 of this key would be written to, so the payload
  // cannot be put in place.
  fs::create_directory(payload(stuck + "_0"));

  testing::LogCapture log;
  // Three legacy files are decoded but only x and y are migrated in full, hence a count of 2
  // beside a table of 3 entries.
  EXPECT_EQ(load_artifact_index(state_), 2u);
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{x, y}));
  EXPECT_FALSE(fs::exists(payload(x + ".meta")));
  EXPECT_FALSE(fs::exists(payload(y + ".meta")));
  EXPECT_TRUE(fs::exists(payload(stuck + ".meta")));
  // Payload files are numbered from 0 in output order, so the second output of y is in the file
  // ending in `_1`.
  EXPECT_EQ(read_file(payload(y + "_1")), "deps");
  EXPECT_EQ(state_.artifacts_map.size(), 3u);
  EXPECT_FALSE(in_memory(x)) << "read back from its payload file on a hit";
  EXPECT_TRUE(in_memory(stuck)) << "served from memory until the process ends";
  auto back = reload_payloads(state_.artifacts_map, state_.artifacts_dir, y);
  ASSERT_TRUE(back);
  EXPECT_EQ((**back)[0].view(), "yy");
  const auto lines = log.containing("migrated legacy .meta files to vora index");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("count=2"), std::string::npos) << lines[0];

  // The next start loads the index and leaves the remaining legacy file alone.
  reopen();
  // Emptied as in a new process. The index now holds two records, so loading takes them and never
  // reaches the migration that would look at the remaining file.
  state_.artifacts_map.clear();
  EXPECT_EQ(load_artifact_index(state_), 2u);
  EXPECT_TRUE(fs::exists(payload(stuck + ".meta")));
}

// A real failure to store the record: in a child, the index cannot grow past the file-size limit.
// The legacy file is the only copy of the artifact and stays for the next migrating start.
TEST_F(LoadingTest, ALegacyFileWhoseRecordCannotBeStoredStays) {
  const std::string key = hex_key('4');
  // The stdout text of 16 << 20 = 16777216 bytes makes the record too large for the index file at
  // its present size, while the 5-byte payload can still be written.
  write_meta(key + ".meta", {{"k.o", "small"}}, std::string(16 << 20, 'o'));
  // Closed before the fork so that parent and child do not share one open store; the child opens
  // its own.
  state_.artifact_store.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves by `_exit`, which runs no destructors, so
  // the temporary directory stays for the parent to inspect.
  if (child == 0) {
    // Writing past the limit would by default kill the process with this signal; when it is
    // ignored the write fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    try {
      reopen();
      // Measured after opening, so the limit equals the current size of the index and any growth
      // fails.
      const auto size = static_cast<rlim_t>(fs::file_size(dir_ / "index.vora"));
      const rlimit limit{size, size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // One file, migrated on this thread: a forked child must start no threads.
      std::vector<MigrationResult> one;
      one.push_back(
          migrate_meta_file(state_.artifacts_dir.join(key + ".meta"), state_.artifacts_dir)
              .value());
      // One bit per expectation, so 1 + 2 + 4 = 7 means that all three held, and a missing bit
      // tells which failed. The 100 set on an exception cannot be mistaken for such a sum.
      if (keep_migrated(state_, std::move(one)) == 0) status |= 1;
      if (state_.store_failure_reported.load()) status |= 2;
      if (in_memory(key)) status |= 4;
    } catch (...) {
      status = 100;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2 | 4)
      << "not counted, the store failure reported, the artifact served from memory";
  EXPECT_TRUE(fs::exists(payload(key + ".meta")));
  // The parent opens the index afresh to see what reached the file, not what the child believed.
  reopen();
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(LoadingTest, NothingToLoadOrMigrateLogsNothing) {
  testing::LogCapture log;
  // The index is empty, so this also goes through the migration, which finds no files and must not
  // log a count of 0.
  EXPECT_EQ(load_artifact_index(state_), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadingTest, TheDiskCollectionRemovesTheRecordsOfTheGroupsItDeletes) {
  const std::string old_key = hex_key('e');
  const std::string new_key = hex_key('f');
  // Both keys get a payload file, a record and a table entry, so the collection has to remove the
  // old one from three places.
  for (const std::string& k : {old_key, new_key}) {
    dir_.write("artifacts/" + k + "_0", std::string(600, 'x'));
    ASSERT_TRUE(state_.artifact_store->insert(k, record_of({600})));
    state_.artifacts_map.insert(k, CachedArtifact::from_index(record_of({600})));
  }
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The older write time makes this group the one to go first.
  fs::last_write_time(payload(old_key + "_0"), an_hour_ago);

  // Two groups of 600 bytes make 1200, above the budget of 1000; removing the older one leaves
  // 600, so the newer one stays.
  const DiskCollected done = run_disk_gc(state_, 1000, DiskRun::Later);
  EXPECT_EQ(done.artifacts_removed, 1u);
  EXPECT_EQ(done.freed_bytes, 600u);
  EXPECT_FALSE(fs::exists(payload(old_key + "_0")));
  EXPECT_TRUE(fs::exists(payload(new_key + "_0")));
  EXPECT_FALSE(state_.artifacts_map.contains(old_key));
  EXPECT_EQ(stored_keys(), std::vector<std::string>{new_key}) << "a restart does not bring it back";
}

} // namespace
} // namespace kestrum_daemon::artifacts
