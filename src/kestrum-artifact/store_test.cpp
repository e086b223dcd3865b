/*
 * Exercises the store against real files in a temporary folder: ordinary use, reopening, and
 * openings that must fail. Stores are opened at one path, so a test that reopens it first lets the
 * earlier handle go out of scope, as a held index refuses a second opening. Where a test needs
 * contents that it does not write through the store, it writes them with the database engine or as
 * raw bytes, then opens the same path through the store. The last test forks a process, kills it
 * and reads back what it had inserted.
 */
#include "kestrum-artifact/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "vora/types.hpp"

namespace kestrum_artifact {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a record with one output, "a.o" of mode 0755, whose recorded size is the length of `out`.
// The same text is its stdout, so a test can tell records apart by either: record_of("cc") has
// stdout "cc" and size 2.
ArtifactIndex record_of(std::string_view out, std::int32_t exit_code = 0) {
  return ArtifactIndex::create({"a.o"}, {out.size()}, SharedBytes::copy_of(out),
                               SharedBytes::copy_of("err"), exit_code,
                               std::vector<std::uint32_t>{0755});
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, ArtifactIndex>>& all) {
  std::vector<std::string> out;
  for (const auto& [k, r] : all) out.push_back(k);
  return out;
}

// Takes the result by value and moves the content out, so it also serves types that cannot be
// copied. An error becomes an exception carrying its message, which GoogleTest reports as a
// failure of the running test.
template <class T> T must(std::expected<T, vora::Error> e) {
  if (!e) throw std::runtime_error(e.error().message());
  return std::move(*e);
}

class StoreTest : public ::testing::Test {
protected:
  // Nothing exists at this path until a test opens a store or creates a database there.
  fs::path path() const { return dir_.path() / "index.vora"; }
  kestrum_testing::TempDir dir_{"kestrum-store"};
};

TEST_F(StoreTest, RecordsSurviveAReopenInKeyOrderWithTheLastInsertOfAKey) {
  {
    // The inner block ends this store's life, which releases the index for the second opening
    // below.
    ArtifactStore store = must(ArtifactStore::open(path()));
    EXPECT_TRUE(fs::is_regular_file(path()));
    EXPECT_TRUE(must(store.load_all()).empty());
    EXPECT_EQ(must(store.clear()), 0u);
    // Inserted out of order on purpose, so that the sorted result after reopening cannot come from
    // insertion order.
    for (const char* key : {"cc", "aa", "bb"}) ASSERT_TRUE(store.insert(key, record_of(key)));
    ASSERT_TRUE(store.insert("aa", record_of("second", 3)));
    EXPECT_TRUE(must(store.contains("bb")));
    EXPECT_FALSE(must(store.contains("dd")));
  }
  ArtifactStore store = must(ArtifactStore::open(path()));
  const auto all = must(store.load_all());
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"aa", "bb", "cc"}));
  EXPECT_EQ(all[0].second.stdout_bytes.view(), "second");
  EXPECT_EQ(all[0].second.exit_code, 3);
  EXPECT_EQ(all[0].second.output_modes, std::vector<std::uint32_t>{0755});
  // Index 2 is "cc", whose record was built from the two-character text "cc".
  EXPECT_EQ(all[2].second.output_sizes, std::vector<std::uint64_t>{2});

  const std::vector<std::string> gone = {"bb", "zz", "cc"};
  // The count covers records really removed: "zz" was never stored, so three keys give 2.
  EXPECT_EQ(must(store.remove(gone)), 2u);
  EXPECT_EQ(keys_of(must(store.load_all())), std::vector<std::string>{"aa"});
  ASSERT_TRUE(store.insert("bb", record_of("b")));
  ASSERT_TRUE(store.insert("cc", record_of("c")));
  // "aa" outlived the removal and "bb" and "cc" were put back, hence 3.
  EXPECT_EQ(must(store.clear()), 3u);
  EXPECT_TRUE(must(store.load_all()).empty());
}

TEST_F(StoreTest, AHeldIndexCannotBeOpenedTwice) {
  ArtifactStore first = must(ArtifactStore::open(path()));
  auto second = ArtifactStore::open(path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<vora::DatabaseAlreadyOpen>()) << second.error().message();
  // A busy index must not pass for a damaged one, since its contents are intact and in use by
  // another handle.
  EXPECT_FALSE(is_damaged_index(second.error()));
  EXPECT_TRUE(first.insert("k", record_of("still works")));
}

// Stored values and keys the loading must pass over, written beside good ones straight through
// the engine.
TEST_F(StoreTest, LoadingSkipsRecordsThatDoNotDecodeAndKeysThatNameNoFile) {
  const Bytes good = record_of("fine").encode();
  std::vector<std::pair<std::string, Bytes>> bad;
  // Cut inside every field (a cut at the end of the seventh field is a valid record without its
  // mode trailer, and one inside the marker is trailing bytes).
  const std::size_t seventh_end = good.size() - (8 + 8 + 4);
  // Cuts at seventh_end up to seventh_end + 7 are left out. From seventh_end + 8 on the marker is
  // whole, so a missing count or mode makes the record bad again. Adding 1000 to n gives the keys
  // a fixed width.
  for (std::size_t n = 0; n < good.size(); ++n)
    if (n < seventh_end || n >= seventh_end + 8)
      bad.emplace_back("cut" + std::to_string(1000 + n), Bytes(good.begin(), good.begin() + n));
  auto patched = [&](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  // Numbers are little-endian: 8 bytes of name count, 8 of name length and the 3 of "a.o" put the
  // low byte of the size count at offset 19.
  bad.emplace_back("names_unlike_sizes", patched(8 + 8 + 3, 2)); // m = 2, n = 1
  bad.emplace_back("name_not_utf8", patched(8 + 8, 0xFF));
  // Byte 7 is the highest byte of the first count, so the record claims vastly more names than it
  // has bytes.
  bad.emplace_back("huge_count", patched(7, 0x7F));
  // The trailer now announces two modes for a record with one output.
  bad.emplace_back("trailer_count_off", patched(seventh_end + 8, 2));
  // The values here are good, so the key alone must cause the skip.
  for (const char* key : {"", "../../x", "sub/dir"}) bad.emplace_back(key, good);
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the key would
  // end at "nul".
  bad.emplace_back(std::string("nul\0key", 7), good);
  {
    // The database handle lives in this block alone, so the file is free when the store opens it.
    auto db = vora::Database::create(path());
    ASSERT_TRUE(db);
    auto tx = db->begin_write();
    ASSERT_TRUE(tx);
    {
      auto table = tx->open_table(vora::TableDefinition<vora::StrKey, vora::Bytes>{"artifacts"});
      ASSERT_TRUE(table);
      for (const auto& [k, v] : bad) ASSERT_TRUE(table->insert(k, v));
      ASSERT_TRUE(table->insert("good1", good));
      // Bytes after a complete trailer do not spoil a record, unlike a cut within it.
      Bytes longer = good;
      longer.insert(longer.end(), {'t', 'a', 'i', 'l'});
      ASSERT_TRUE(table->insert("good2", longer));
    }
    ASSERT_TRUE(tx->commit());
  }
  ArtifactStore store = must(ArtifactStore::open(path()));
  const auto all = must(store.load_all());
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"good1", "good2"}));
  EXPECT_EQ(all[1].second.stdout_bytes.view(), "fine");
}

TEST_F(StoreTest, ATableOfOtherTypesIsRefused) {
  {
    auto db = vora::Database::create(path());
    ASSERT_TRUE(db);
    auto tx = db->begin_write();
    ASSERT_TRUE(tx);
    // Same table name as the store's, but with string values in place of bytes, so the opening
    // fails on the types.
    ASSERT_TRUE(tx->open_table(vora::TableDefinition<vora::StrKey, vora::StrKey>{"artifacts"}));
    ASSERT_TRUE(tx->commit());
  }
  auto opened = ArtifactStore::open(path());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<vora::TableTypeMismatch>()) << opened.error().message();
  // The file itself is sound, so the mismatch must not count as damage.
  EXPECT_FALSE(is_damaged_index(opened.error()));
}

TEST_F(StoreTest, DamagedFilesAreToldApartFromUnusableOnes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool damaged;
  };
  const Case cases[] = {
      {"five junk bytes", [](const fs::path& p) { std::ofstream(p) << "junk!"; }, true},
      {"4096 zero bytes",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(4096, '\0'); },
       true},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    // The description doubles as the file name, which gives each case a path of its own.
    const fs::path p = dir_.path() / c.what;
    c.make(p);
    auto opened = ArtifactStore::open(p);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(is_damaged_index(opened.error()), c.damaged)
        << c.what << ": " << opened.error().message();
  }
}

// A daemon killed outright keeps every record whose insert returned.
TEST_F(StoreTest, RecordsCommittedBeforeASigkillAreThereAfterReopening) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child writes one byte to the pipe after each insert that returned, and the parent kills it
  // after counting 25.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // Opened after the fork, so the parent never holds the index and can open it once the child is
    // dead.
    auto store = ArtifactStore::open(path());
    // _exit skips destructors and exit handlers, so the child does not delete the shared temporary
    // folder. The codes 2, 3 and 4 tell which step failed.
    if (!store) ::_exit(2);
    for (int i = 0;; ++i) {
      // The offset keeps the digits at equal width, so key order matches insertion order; without
      // it "key10" would sort before "key2".
      const std::string key = "key" + std::to_string(10000 + i);
      if (!store->insert(key, record_of(key))) ::_exit(3);
      const char ack = 'k';
      if (::write(pipefd[1], &ack, 1) != 1) ::_exit(4);
    }
  }
  ::close(pipefd[1]);
  // With the parent's own write end closed, a child that dies early makes read return 0, and the
  // loop ends instead of blocking.
  int acknowledged = 0;
  char ack = 0;
  while (acknowledged < 25 && ::read(pipefd[0], &ack, 1) == 1) ++acknowledged;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipefd[0]);
  // A child that left through _exit was not ended by the signal and fails here, with its code in
  // the status.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
  ASSERT_EQ(acknowledged, 25);

  ArtifactStore store = must(ArtifactStore::open(path()));
  const auto all = must(store.load_all());
  // The child may have committed more records between the 25th byte and the kill, so the number is
  // a lower bound.
  ASSERT_GE(all.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    const std::string key = "key" + std::to_string(10000 + i);
    EXPECT_EQ(all[static_cast<std::size_t>(i)].first, key);
    EXPECT_EQ(all[static_cast<std::size_t>(i)].second.stdout_bytes.view(), key);
  }
  EXPECT_TRUE(store.insert("after", record_of("x")));
}

} // namespace
} // namespace kestrum_artifact
