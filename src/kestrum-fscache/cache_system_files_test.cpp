// The cache system over real files of the kinds a source tree can hold: names that are not
// UTF-8, named pipes, and sources that name the clock macros.
#include "kestrum-fscache/cache_system.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_fscache {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_hash::ClockMacro;
using kestrum_hash::hash_bytes;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;

class CacheSystemFiles : public ::testing::Test {
protected:
  TestEnv env;
  TempDir dir;
  CacheSystem cs{env};
};

// Two names that differ only in a byte that is not UTF-8 are two files to the kernel, and so to
// the metadata cache and the change journal: nothing reported for one touches the other.
TEST_F(CacheSystemFiles, NamesDifferingOnlyInIllFormedBytesStayApart) {
  const NormalizedPath ff(dir.file("inc\xFF/a.h")), fe(dir.file("inc\xFE/a.h"));
  write_file(ff.path(), "#define A 1\n");
  write_file(fe.path(), "#define A 2\n");
  ASSERT_NE(ff, fe);
  const NormalizedPath both[] = {ff, fe};
  cs.register_tracked(both);
  const auto c0 = cs.current_clock();

  auto a = cs.lookup_since(ff, c0);
  auto b = cs.lookup_since(fe, c0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash, hash_bytes("#define A 1\n"));
  EXPECT_EQ(b->hash, hash_bytes("#define A 2\n"));
  EXPECT_EQ(cs.metadata.len(), 2u);
  EXPECT_EQ(cs.changes.last_change_len(), 2u);

  // A change of one leaves the other trusted and unchanged.
  write_file(ff.path(), "#define A 3\n");
  const NormalizedPath changed[] = {ff};
  const auto tick = cs.apply_changes(changed);
  EXPECT_TRUE(cs.changes.changed_since(ff, c0));
  EXPECT_FALSE(cs.changes.changed_since(fe, c0));
  EXPECT_EQ(cs.metadata.get(ff)->state, EntryState::Unverified);
  EXPECT_EQ(cs.metadata.get(fe)->state, EntryState::Verified);
  const int hashes = env.hashes;
  b = cs.lookup_since(fe, c0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hash, hash_bytes("#define A 2\n"));
  EXPECT_EQ(env.hashes, hashes); // answered from the cache
  a = cs.lookup_since(ff, c0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hash, hash_bytes("#define A 3\n"));

  // A removal of one drops only its entry.
  const NormalizedPath removed[] = {fe};
  cs.apply_changes_with_removals({}, removed);
  EXPECT_FALSE(cs.metadata.get(fe));
  EXPECT_TRUE(cs.metadata.get(ff));
  EXPECT_TRUE(cs.changes.changed_since(fe, tick));
  EXPECT_FALSE(cs.changes.changed_since(ff, tick));
}

// A named pipe in a watched tree is refused as an I/O error at once: hashing it must not wait
// for a writer, or every later lookup and change report queued behind it would wait too.
TEST_F(CacheSystemFiles, NamedPipeIsAnIoErrorAndNeverBlocks) {
  const NormalizedPath fifo(dir.file("pipe"));
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  const NormalizedPath tracked[] = {fifo};
  cs.register_tracked(tracked);
  auto pending = std::async(std::launch::async, [&] { return cs.lookup_since(fifo, 0); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "lookup of a named pipe blocked";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: not a regular file");
  EXPECT_FALSE(cs.metadata.get(fifo));
  // A batch that names it is applied like any other and leaves it changed.
  const auto c = cs.current_clock();
  const NormalizedPath changed[] = {fifo};
  cs.apply_changes(changed);
  EXPECT_TRUE(cs.changes.changed_since(fifo, c));
}

// What the hasher saw is kept with the hash: a hit answers it without reading the file again.
TEST_F(CacheSystemFiles, ClockMacrosComeBackWithACachedHash) {
  const NormalizedPath stamp(dir.file("stamp.c")), plain(dir.file("plain.c"));
  write_file(stamp.path(), "const char* when = __DATE__ \" \" __TIME__;\n");
  write_file(plain.path(), "int date;\n");
  const NormalizedPath tracked[] = {stamp, plain};
  cs.register_tracked(tracked);
  const auto c = cs.current_clock();
  for (int round = 0; round < 2; ++round) {
    auto s = cs.lookup_since(stamp, c);
    auto p = cs.lookup_since(plain, c);
    ASSERT_TRUE(s && p);
    EXPECT_TRUE(s->clock_macros.has(ClockMacro::Date));
    EXPECT_TRUE(s->clock_macros.has(ClockMacro::Time));
    EXPECT_FALSE(s->clock_macros.has(ClockMacro::Timestamp));
    EXPECT_FALSE(p->clock_macros.any());
    auto m = cs.metadata.lookup(stamp.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->clock_macros, s->clock_macros);
  }
  EXPECT_EQ(env.hashes, 2);
  EXPECT_EQ(cs.metadata.get_cached_hash_if_stat_valid(stamp)->clock_macros,
            cs.metadata.get(stamp)->clock_macros);
}

// A stat the caller made of an input (the depfile's walk, after the run) proves a cached hash
// as a stat of the cache's own would: no second stat while it agrees with the entry, and the
// bytes hashed again when it tells of a rewrite.
TEST_F(CacheSystemFiles, AStatHandedInStandsForTheCachesOwn) {
  const NormalizedPath p(dir.file("inc/a.h"));
  write_file(p.path(), "int a;\n");
  const NormalizedPath one[] = {p};
  cs.register_tracked(one);
  const auto c0 = cs.current_clock();
  ASSERT_TRUE(cs.lookup_since(p, c0));
  const auto looked = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(p.path().c_str(), &st), 0);
    return st;
  };
  const int stats = env.stats, hashes = env.hashes;
  FileStat seen = file_stat_of(looked());
  auto again = cs.lookup_since(p, c0, &seen);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, hash_bytes("int a;\n"));
  EXPECT_EQ(env.stats, stats);
  EXPECT_EQ(env.hashes, hashes);

  write_file(p.path(), "int rewritten;\n");
  seen = file_stat_of(looked());
  auto rewritten = cs.lookup_since(p, c0, &seen);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->hash, hash_bytes("int rewritten;\n"));
}

} // namespace
} // namespace kestrum_fscache
