/*
 * Tests how table entries gain, keep and lose their payload bytes, using a real temporary
 * directory and a real runtime. Entries are put into the map, payload files are written or spoiled
 * by hand, and the coroutine path is driven to its end from the test thread. Races are not run
 * with threads: a test replaces or removes the entry between taking an identity and handing in the
 * list, which gives the same state each time.
 */
#include "kestrum-daemon/artifacts/cached_artifact.hpp"

#include <filesystem>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "platform/runtime.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_protocol::ArtifactData;
using testing::ArtifactDir;

// 64 lower-case hex digits, the form `load_payloads` requires before it looks at a file.
const std::string kKey(64, 'e');

// The exit code is 3 rather than 0, so a test can tell a copied value from a default one.
ArtifactData data_of(std::vector<std::pair<std::string, std::string>> outputs) {
  ArtifactData d;
  for (auto& [name, bytes] : outputs) d.outputs.push_back({name, SharedBytes::copy_of(bytes)});
  d.stdout_bytes = SharedBytes::copy_of("out");
  d.stderr_bytes = SharedBytes::copy_of("err");
  d.exit_code = 3;
  return d;
}

// The record of an artifact whose outputs hold `contents`, with their hashes as a persist job
// stores them.
ArtifactIndex index_of(const std::vector<std::string>& contents) {
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::vector<SharedBytes> bytes;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    names.push_back("o" + std::to_string(i));
    sizes.push_back(contents[i].size());
    bytes.push_back(SharedBytes::copy_of(contents[i]));
  }
  ArtifactIndex index = ArtifactIndex::create(std::move(names), std::move(sizes), {}, {}, 0);
  // Without this step the record has no payload hashes, and loading it would answer `Missing`
  // whatever the files hold.
  index.seal_payloads(bytes);
  return index;
}

// Gives one hash per output in list order, as `drop_persisted_payloads` expects: it refuses a list
// whose length differs from the output count.
std::vector<kestrum_hash::ContentHash> hashes_of(const PayloadList& list) {
  std::vector<kestrum_hash::ContentHash> out;
  for (const SharedBytes& b : *list) out.push_back(kestrum_hash::hash_bytes(b.span()));
  return out;
}

std::vector<std::string> texts(const PayloadList& list) {
  std::vector<std::string> out;
  for (const SharedBytes& b : *list) out.emplace_back(b.view());
  return out;
}

// Each test gets its own directory, table and runtime, so tests can reuse `kKey` without seeing
// each other's files or entries.
class CachedArtifactTest : public ::testing::Test {
protected:
  // Runs the coroutine on the runtime's executor and blocks the test thread on the future, so the
  // load has finished, and its result is in the map, when this returns.
  std::expected<PayloadList, PayloadFault> ensure(const std::string& key) {
    return asio::co_spawn(rt_.executor(), ensure_payloads(map_, dir_.path(), key), asio::use_future)
        .get();
  }
  // False both for an entry without payloads and for a key with no entry, so a test that expects
  // false should know which of the two it has arranged.
  bool has_payloads(const std::string& key) {
    return map_->read(key, [](const CachedArtifact& a) { return a.payloads != nullptr; })
        .value_or(false);
  }

  platform::Runtime rt_{2};
  ArtifactDir dir_;
  // Shared ownership because `ensure_payloads` takes the map as a `shared_ptr`.
  std::shared_ptr<ArtifactMap> map_ = std::make_shared<ArtifactMap>();
};

TEST_F(CachedArtifactTest, FromArtifactDataSharesBuffersAndKeepsModes) {
  const ArtifactData d = data_of({{"app", "ELF..."}, {"app.map", "map"}});
  // The modes carry the regular-file type bits, as `st_mode` does; 0100755 must come back as 0755
  // and 0100644 as 0644.
  const CachedArtifact a =
      CachedArtifact::from_artifact_data(d, std::vector<std::uint32_t>{0100755, 0100644});
  EXPECT_EQ(*a.index.output_names, (std::vector<std::string>{"app", "app.map"}));
  EXPECT_EQ(a.index.output_sizes, (std::vector<std::uint64_t>{6, 3}));
  // "ELF..." has 6 bytes and "map" has 3, which makes 9.
  EXPECT_EQ(a.total_size(), 9u);
  EXPECT_EQ(a.index.output_modes, (std::vector<std::uint32_t>{0755, 0644}));
  EXPECT_EQ(a.index.exit_code, 3);
  ASSERT_TRUE(a.payloads);
  EXPECT_EQ((*a.payloads)[0].data(), d.outputs[0].data.data()); // shared, not copied
  EXPECT_EQ(a.stdout_bytes.data(), d.stdout_bytes.data());
  EXPECT_EQ(a.index.stdout_bytes.data(), d.stdout_bytes.data());
  EXPECT_FALSE(CachedArtifact::from_artifact_data(d, std::nullopt).index.output_modes);

  // In memory, the payloads are served without any file.
  map_->insert(kKey, a);
  // Nothing was written to the directory, so a result here can only come from the entry.
  auto got = ensure(kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"ELF...", "map"}));
}

// Walks one entry from incomplete files to loaded: a missing second file, then one of 2 bytes
// where 3 are recorded, then the right one. The failed attempts must leave the entry loadable,
// since the same entry succeeds at the end.
TEST_F(CachedArtifactTest, LoadedEntryReadsItsFilesOnceTheyAreComplete) {
  map_->insert(kKey, CachedArtifact::from_index(index_of({"ab", "cde"})));
  dir_.write(kKey + "_0", "ab");
  EXPECT_FALSE(ensure(kKey));
  // The first file was read successfully, yet no part of the list may be stored.
  EXPECT_FALSE(has_payloads(kKey));
  dir_.write(kKey + "_1", "cd"); // one byte short
  EXPECT_FALSE(ensure(kKey));
  dir_.write(kKey + "_1", "cde");
  auto got = ensure(kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"ab", "cde"}));
  EXPECT_TRUE(has_payloads(kKey));
  // With a file gone, a second read from disk would fail, so the success below shows that the
  // stored list is used.
  fs::remove(dir_ / (kKey + "_0"));
  EXPECT_TRUE(ensure(kKey)); // kept in memory now
}

TEST_F(CachedArtifactTest, EdgeCasesOfLoading) {
  // No outputs: an empty list, the directory never looked at.
  ArtifactDir gone;
  map_->insert(kKey, CachedArtifact::from_index(index_of({})));
  // The directory does not exist; with zero outputs the read loop never runs, so the result is an
  // empty list and not a fault.
  auto none = reload_payloads(*map_, gone.path().join("missing"), kKey);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  // An empty payload file is an empty payload.
  const std::string other(64, 'f');
  map_->insert(other, CachedArtifact::from_index(index_of({""})));
  // A size of 0 is a valid recorded size: the file must exist and be empty, and it gives one empty
  // buffer, not an empty list.
  dir_.write(other + "_0", "");
  auto empty = ensure(other);
  ASSERT_TRUE(empty);
  EXPECT_EQ(texts(*empty), std::vector<std::string>{""});
  // A key that is not a handler key never reaches the file system.
  map_->insert("legacy", CachedArtifact::from_index(index_of({"x"})));
  // The file exists with the right bytes, so the failure below comes from the form of the key
  // alone.
  dir_.write("legacy_0", "x");
  EXPECT_FALSE(ensure("legacy"));
  EXPECT_FALSE(ensure("absent"));
}

// Covers both reasons for a refusal: another identity, and payloads already present.
TEST_F(CachedArtifactTest, LoadedBytesGoOnlyIntoTheEntryTheyWereReadFor) {
  map_->insert(kKey, CachedArtifact::from_index(index_of({"x"})));
  const void* old_identity =
      map_->read(kKey, [](const CachedArtifact& a) { return a.identity(); }).value();
  auto list = std::make_shared<const std::vector<SharedBytes>>(
      std::vector<SharedBytes>{SharedBytes::copy_of("x")});
  // A request replaced the entry while the files were read: the newer entry stays as it is.
  map_->insert(kKey, CachedArtifact::from_index(index_of({"x"})));
  // The new entry has equal content but its own name list, so its identity differs and the old
  // reader's bytes are refused.
  EXPECT_FALSE(store_loaded_payloads(*map_, kKey, old_identity, list));
  EXPECT_FALSE(has_payloads(kKey));
  // An entry that got its payloads meanwhile keeps them.
  const CachedArtifact fresh = CachedArtifact::from_artifact_data(data_of({{"a", "y"}}), {});
  map_->insert(kKey, fresh);
  // Here the identity matches, so it is the payloads already held that cause the refusal.
  EXPECT_FALSE(store_loaded_payloads(*map_, kKey, fresh.identity(), list));
  // Compares the list pointers: the entry must keep the very list it had, not an equal one.
  EXPECT_EQ(map_->get(kKey)->payloads, fresh.payloads);
}

TEST_F(CachedArtifactTest, BytesReadForAReplacedEntryAreNotHandedOut) {
  // While the files were read a newer artifact of the key may have been renamed over some of
  // them: what was read is then no artifact's whole output set, for the entry nor the caller.
  auto list = std::make_shared<const std::vector<SharedBytes>>(
      std::vector<SharedBytes>{SharedBytes::copy_of("x")});
  const CachedArtifact loaded = CachedArtifact::from_index(index_of({"x"}));
  const CachedArtifact produced = CachedArtifact::from_artifact_data(data_of({{"a", "y"}}), {});
  // Each case sets the state the reader comes back to and returns the identity it started with;
  // the reader always brings the list holding "x".
  struct Case {
    const char* what;
    std::function<const void*()> arrange; // returns the identity the reader saw
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"entry unchanged",
       [&] {
         // The map holds a copy of `loaded`, and copies share the name list, so the identity of
         // the local object also names the entry.
         map_->insert(kKey, loaded);
         return loaded.identity();
       },
       "x"},
      {"entry replaced",
       [&] {
         // The entry now has the identity of `produced` while the reader still holds that of
         // `loaded`.
         map_->insert(kKey, produced);
         return loaded.identity();
       },
       std::nullopt},
      {"entry removed",
       [&] {
         map_->remove(kKey);
         return loaded.identity();
       },
       std::nullopt},
      {"another reader stored first",
       [&] {
         // The identity matches but the entry already holds "y", so the caller gets "y" and its
         // own "x" is dropped.
         map_->insert(kKey, produced);
         return produced.identity();
       },
       "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const void* identity = c.arrange();
    std::optional<PayloadList> got = adopt_loaded_payloads(*map_, kKey, identity, list);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Without this the test would miss a call that succeeds but hands back the wrong list.
      EXPECT_EQ(texts(*got), std::vector<std::string>{*c.expected});
    }
  }
}

// Follows the order of a persist job: write the file, drop the bytes from the entry, then load
// them back on the next hit.
TEST_F(CachedArtifactTest, PersistedPayloadsLeaveMemoryAndComeBackOnAHit) {
  const CachedArtifact a = CachedArtifact::from_artifact_data(data_of({{"a.o", "obj"}}), {});
  map_->insert(kKey, a);
  // The file must be in place before the drop, since afterwards it is the only source for the load
  // below.
  ASSERT_TRUE(write_payload(dir_.path(), kKey, 0, (*a.payloads)[0], std::nullopt));
  // A list the job did not write is left alone.
  auto other = std::make_shared<const std::vector<SharedBytes>>();
  // `other` is not null but is a different list from the entry's, so nothing is dropped.
  EXPECT_FALSE(drop_persisted_payloads(*map_, kKey, other, {}));
  EXPECT_TRUE(drop_persisted_payloads(*map_, kKey, a.payloads, hashes_of(a.payloads)));
  EXPECT_FALSE(has_payloads(kKey));
  // The entry came from a tool run; the load is checked against the hashes the drop has just
  // stored in it.
  auto got = ensure(kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), std::vector<std::string>{"obj"});
  EXPECT_TRUE(has_payloads(kKey));
  // A newer entry made meanwhile is not touched.
  const CachedArtifact newer = CachedArtifact::from_artifact_data(data_of({{"a.o", "v2"}}), {});
  // The newer entry has the same key and output name but its own list, so the job that wrote the
  // old list must not drop it.
  map_->insert(kKey, newer);
  EXPECT_FALSE(drop_persisted_payloads(*map_, kKey, a.payloads, hashes_of(a.payloads)));
  EXPECT_TRUE(has_payloads(kKey));
}

TEST_F(CachedArtifactTest, FilesAreServedOnlyWhenTheyHashToTheRecord) {
  // Cases differ only in what happens after a good record and good files are in place; no `fault`
  // means the load must succeed.
  struct Case {
    const char* what;
    std::function<void()> arrange; // after both files were written as stored
    std::optional<PayloadFault> fault;
  };
  const std::string second(64, 'd');
  const std::vector<Case> cases = {
      {"as stored", [] {}, std::nullopt},
      {"one byte flipped, same size", [&] { dir_.write(kKey + "_1", "cdE"); },
       PayloadFault::Damaged},
      {"equal-size payload of another artifact in its place",
       [&] {
         // "xyz" is 3 bytes long like "cde", so the size check passes and only the hash can tell
         // them apart.
         fs::copy_file(dir_ / (second + "_0"), dir_ / (kKey + "_1"),
                       fs::copy_options::overwrite_existing);
       },
       PayloadFault::Damaged},
      {"hard link to another payload",
       [&] {
         // The old name has to go first, as `create_hard_link` fails when the target exists.
         fs::remove(dir_ / (kKey + "_1"));
         fs::create_hard_link(dir_ / (second + "_0"), dir_ / (kKey + "_1"));
       },
       PayloadFault::Damaged},
      {"record of an older daemon, without hashes",
       [&] {
         ArtifactIndex old = index_of({"ab", "cde"});
         // Both files are intact; the record alone makes the load fail, and as `Missing`, because
         // there is nothing to compare the bytes with.
         old.payload_hashes.reset();
         map_->insert(kKey, CachedArtifact::from_index(old));
       },
       PayloadFault::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh entry for each case: payloads loaded by an earlier case would be served from memory,
    // and the files would not be looked at.
    map_->insert(kKey, CachedArtifact::from_index(index_of({"ab", "cde"})));
    dir_.write(kKey + "_0", "ab");
    dir_.write(kKey + "_1", "cde");
    dir_.write(second + "_0", "xyz");
    c.arrange();
    auto got = ensure(kKey);
    ASSERT_EQ(got.has_value(), !c.fault.has_value());
    if (c.fault) {
      EXPECT_EQ(got.error(), *c.fault);
      // A refused load must not leave bytes in the entry, or the next hit would serve them
      // unchecked.
      EXPECT_FALSE(has_payloads(kKey));
      continue;
    }
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"ab", "cde"}));
    // The files were sealed as they were read: a restore may link them.
    const auto seals = map_->read(kKey, [](const CachedArtifact& a) { return a.seals; }).value();
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / (kKey + "_1")).c_str(), &st), 0);
    // The seals are taken from the entry, not from the load's result, which shows that loading
    // marked the set shared through the map. The identity seen by `lstat` must be the one recorded
    // for output 1.
    EXPECT_TRUE(seals->vouches(1, st));
  }
}

} // namespace
} // namespace kestrum_daemon::artifacts
