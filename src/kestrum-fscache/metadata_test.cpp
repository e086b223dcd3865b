#include "kestrum-fscache/metadata.hpp"

#include <gtest/gtest.h>

#include "kestrum-hash/content_hash.hpp"
#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_fscache {
namespace {

using namespace std::chrono_literals;
using kestrum_core::Error;
using kestrum_core::NormalizedPath;
using kestrum_hash::hash_bytes;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;

template <typename R> std::optional<kestrum_hash::ContentHash> digest(const R& r) {
  if (!r) return std::nullopt;
  return r->hash;
}

class MetadataCacheTest : public ::testing::Test {
protected:
  TestEnv env;
  TempDir dir;
  MetadataCache cache{MetadataTtls{}, env};
};

TEST_F(MetadataCacheTest, UnchangedFileIsHashedOnceAndRefreshed) {
  const auto f = dir.file("a.c");
  write_file(f, "int a;");
  ASSERT_EQ(digest(cache.lookup(f)), hash_bytes("int a;"));
  env.advance(5s);
  ASSERT_EQ(digest(cache.lookup(f)), hash_bytes("int a;"));
  EXPECT_EQ(env.hashes, 1);
  const auto e = cache.get(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, EntryState::Verified);
  EXPECT_EQ(e->verified_at, env.now()); // the hit refreshed it
  EXPECT_EQ(e->stamp.size, 6u);
}

TEST_F(MetadataCacheTest, DecayByAgeOneStepPerRead) {
  const auto f = dir.file("a.c");
  write_file(f, "x");
  ASSERT_TRUE(cache.lookup(f));
  struct Case {
    std::chrono::nanoseconds age;
    EntryState reported;
  };
  const Case cases[] = {
      {0s, EntryState::Verified},
      {60s, EntryState::Verified}, // strictly greater than the ttl decays
      {60s + 1ns, EntryState::Aging},
      {1000s, EntryState::Aging}, // never two steps from Verified
  };
  const Instant stored = env.now();
  for (const auto& c : cases) {
    env.monotonic = stored.time_since_epoch() + c.age;
    EXPECT_EQ(cache.get(f)->state, c.reported) << c.age.count();
  }
  // A clock reading earlier than verified_at counts as age zero.
  env.monotonic = stored.time_since_epoch() - 100s;
  EXPECT_EQ(cache.get(f)->state, EntryState::Verified);

  // Aging entries are still trusted: 100 s later an unchanged file is not read again.
  env.monotonic = stored.time_since_epoch() + 100s;
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(env.hashes, 1);
  EXPECT_EQ(cache.get(f)->state, EntryState::Verified);
}

TEST_F(MetadataCacheTest, DowngradedEntriesAreHashedAgain) {
  const auto a = dir.file("a.c");
  const auto b = dir.file("b.c");
  write_file(a, "a");
  write_file(b, "b");
  ASSERT_TRUE(cache.lookup(a));
  ASSERT_TRUE(cache.lookup(b));
  cache.downgrade(a);
  cache.downgrade(dir.file("never-seen.c")); // no entry: nothing happens
  EXPECT_EQ(cache.get(a)->state, EntryState::Unverified);
  ASSERT_TRUE(cache.lookup(a));
  EXPECT_EQ(env.hashes, 3);
  cache.downgrade_all();
  EXPECT_EQ(cache.get(a)->state, EntryState::Unverified);
  EXPECT_EQ(cache.get(b)->state, EntryState::Unverified);
  EXPECT_TRUE(cache.get(b)->hash); // hash and stat data survive a downgrade
  ASSERT_TRUE(cache.lookup(b));
  EXPECT_EQ(env.hashes, 4);
}

TEST_F(MetadataCacheTest, SameSizeRewriteKeepingTheModificationTimeIsNoticed) {
  // Two writes of the same size inside one timestamp tick leave (mtime, size) as they were; the
  // change time still moves, and that must be enough to hash again.
  const auto f = dir.file("gen.h");
  write_file(f, "#define V 1\n");
  const FileTime mtime{1'700'000'000, 123'456'789};
  kestrum_testing::set_mtime(f, mtime);
  ASSERT_EQ(digest(cache.lookup(f)), hash_bytes("#define V 1\n"));
  ::usleep(20'000); // let the coarse clock move on, so the new change time differs
  write_file(f, "#define V 2\n");
  kestrum_testing::set_mtime(f, mtime);
  EXPECT_EQ(digest(cache.lookup(f)), hash_bytes("#define V 2\n"));
  EXPECT_EQ(env.hashes, 2);
}

TEST_F(MetadataCacheTest, HitDoesNotUndoADowngradeThatArrivedDuringItsStat) {
  const auto f = dir.file("a.h");
  write_file(f, "a");
  ASSERT_TRUE(cache.lookup(f));
  // A change report lands between the hit's stat and its refresh of the entry.
  env.during_stat = [&](const std::string&) { cache.downgrade(NormalizedPath(f)); };
  ASSERT_TRUE(cache.lookup(f));
  env.during_stat = nullptr;
  EXPECT_EQ(cache.get(f)->state, EntryState::Unverified);
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(env.hashes, 2); // so the next lookup reads the file again
}

TEST_F(MetadataCacheTest, FileReplacedByRenameIsNoticed) {
  const auto f = dir.file("out.o");
  const auto tmp = dir.file("out.o.tmp");
  write_file(f, "aaaa");
  ASSERT_TRUE(cache.lookup(f));
  write_file(tmp, "bbbb");
  // Same size, same mtime, another inode.
  kestrum_testing::set_mtime(tmp, stat_path(f)->stamp.mtime);
  std::filesystem::rename(tmp, f);
  EXPECT_EQ(digest(cache.lookup(f)), hash_bytes("bbbb"));
}

TEST_F(MetadataCacheTest, HashOfAFileWrittenThisSecondIsNotTrusted) {
  const auto f = dir.file("fresh.h");
  write_file(f, "fresh");
  // The file clock still reads the second the file was written in: a further write could repeat
  // its timestamps, so the entry is stored unverified and the next lookup hashes again.
  env.file_clock = stat_path(f)->stamp.ctime;
  ASSERT_EQ(digest(cache.lookup(f)), hash_bytes("fresh"));
  EXPECT_EQ(cache.get(f)->state, EntryState::Unverified);
  EXPECT_FALSE(cache.get_cached_hash_if_stat_valid(f));
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(env.hashes, 2);
  // Once the file is older than the hashing, the hash is trusted.
  env.file_clock->sec += 1;
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(cache.get(f)->state, EntryState::Verified);
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(env.hashes, 3);
}

TEST_F(MetadataCacheTest, MissingFiles) {
  const auto f = dir.file("gone.c");
  write_file(f, "x");
  ASSERT_TRUE(cache.lookup(f));
  ASSERT_TRUE(cache.lookup(dir.file("other.c")).error().message().starts_with("I/O error"));
  EXPECT_EQ(cache.len(), 1u);
  std::filesystem::remove(f);

  // A cached file that went away: "file not found" and the entry is dropped.
  auto r = cache.lookup(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::FileNotFound);
  EXPECT_EQ(r.error().message(), "file not found: " + NormalizedPath(f).path());
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.is_empty());

  // Never cached and absent: an I/O error, and nothing is added.
  r = cache.lookup(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(cache.len(), 0u);
}

TEST_F(MetadataCacheTest, FileChangingDuringEveryAttemptKeepsTheFirstHashUnverified) {
  const auto f = dir.file("log.txt");
  write_file(f, "0");
  std::string content = "0";
  std::optional<kestrum_hash::ContentHash> first;
  env.during_hash = [&](const std::string& p) {
    content += "+";
    write_file(p, content);
    if (!first) first = hash_bytes(content);
  };
  auto r = cache.lookup(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hash, *first);
  EXPECT_EQ(env.hashes, 4);
  EXPECT_EQ(cache.get(f)->state, EntryState::Unverified);
  EXPECT_EQ(cache.get(f)->stamp.size, content.size()); // the final stat's data
  env.during_hash = nullptr;
  EXPECT_EQ(digest(cache.lookup(f)), hash_bytes(content));
  EXPECT_EQ(env.hashes, 5);
}

// A read that fails because the file is being replaced (here by a pipe, put back at once) is
// tried again like a read that saw the file change, not handed to the caller as an error.
TEST_F(MetadataCacheTest, ReadFailingWhileTheFileChangesIsTriedAgain) {
  const auto f = dir.file("gen.h");
  const auto pipe = dir.file("pipe");
  write_file(f, "old");
  int stat_calls = 0;
  env.during_hash = [&](const std::string& p) {
    if (env.hashes > 1) return;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::rename(pipe.c_str(), p.c_str()), 0);
  };
  env.during_stat = [&](const std::string& p) {
    if (++stat_calls != 2) return;
    write_file(p + ".new", "new");
    std::rename((p + ".new").c_str(), p.c_str());
  };
  EXPECT_EQ(digest(cache.lookup(f)), hash_bytes(std::string_view("new")));
  EXPECT_EQ(env.hashes, 2);
  // A failure with the file standing still is the caller's.
  env.during_hash = nullptr;
  env.during_stat = nullptr;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::rename(pipe.c_str(), f.c_str()), 0);
  auto r = cache.lookup(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: not a regular file");
}

TEST_F(MetadataCacheTest, CachedHashIfStatValid) {
  const auto f = dir.file("h.h");
  EXPECT_FALSE(cache.get_cached_hash_if_stat_valid(f)); // no entry
  write_file(f, "one");
  ASSERT_TRUE(cache.lookup(f));
  EXPECT_EQ(digest(cache.get_cached_hash_if_stat_valid(f)), hash_bytes("one"));
  write_file(f, "three");
  EXPECT_FALSE(cache.get_cached_hash_if_stat_valid(f)); // stat differs
  EXPECT_EQ(cache.get(f)->hash, hash_bytes("one"));     // and the entry is untouched
  std::filesystem::remove(f);
  EXPECT_FALSE(cache.get_cached_hash_if_stat_valid(f)); // stat fails
  EXPECT_EQ(env.hashes, 1);
}

// The stat data handed out with a hash is the state the hash holds for, on each road (hashed,
// refreshed, answered from the entry): callers tell from its times when the file was last
// written, with no stat of their own. A file that kept changing while it was read proves none.
TEST_F(MetadataCacheTest, TheStampHandedOutIsTheOneTheHashHoldsFor) {
  const auto f = dir.file("a.h");
  write_file(f, "one");
  std::optional<FileStamp> hashed, refreshed, answered;
  ASSERT_TRUE(cache.lookup(f, &hashed));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, cache.get(f)->stamp);
  env.advance(5s);
  ASSERT_TRUE(cache.lookup(f, &refreshed));
  EXPECT_EQ(env.hashes, 1);
  EXPECT_EQ(refreshed, hashed);
  ASSERT_TRUE(cache.get_cached_hash_if_stat_valid(f, &answered));
  EXPECT_EQ(answered, hashed);

  write_file(f, "two");
  std::string content = "two";
  env.during_hash = [&](const std::string& p) {
    content += "+";
    write_file(p, content);
  };
  std::optional<FileStamp> changing = FileStamp{};
  ASSERT_TRUE(cache.lookup(f, &changing));
  EXPECT_FALSE(changing);
}

TEST_F(MetadataCacheTest, EvictOldestFirst) {
  for (const char* name : {"c", "a", "d", "b"}) {
    write_file(dir.file(name), name);
    ASSERT_TRUE(cache.lookup(dir.file(name)));
    env.advance(1s);
  }
  EXPECT_EQ(cache.evict_oldest(0), 0u);
  EXPECT_EQ(cache.len(), 4u);
  EXPECT_EQ(cache.evict_oldest(2), 2u);
  EXPECT_FALSE(cache.get(dir.file("c")));
  EXPECT_FALSE(cache.get(dir.file("a")));
  EXPECT_TRUE(cache.get(dir.file("d")));
  // Re-verifying d makes it the youngest.
  ASSERT_TRUE(cache.lookup(dir.file("d")));
  EXPECT_EQ(cache.evict_oldest(1), 1u);
  EXPECT_FALSE(cache.get(dir.file("b")));
  EXPECT_EQ(cache.evict_oldest(10), 1u);
  EXPECT_TRUE(cache.is_empty());
}

TEST_F(MetadataCacheTest, SpellingsOfOnePathShareAnEntry) {
  const auto f = dir.file("src/x.c");
  write_file(f, "x");
  ASSERT_TRUE(cache.lookup(f));
  ASSERT_TRUE(cache.lookup(dir.file("src/../src/./x.c")));
  ASSERT_TRUE(cache.lookup(dir.file("src//x.c")));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(env.hashes, 1);
}

} // namespace
} // namespace kestrum_fscache
