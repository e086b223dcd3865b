/*
 * Exercises recording a file's content hash together with a stat stamp, and using that stamp later
 * to decide whether the file is still the same. Each test works on a real file in a temporary
 * directory and goes through a `TestEnv`, whose clock and hash hook it can set. The usual path is
 * `record_file`, then a change on disk, then `look_at`, with `proves_unchanged` comparing the
 * record to the new look.
 */
#include "kestrum-fingerprint/file_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kestrum-hash/content_hash.hpp"
#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_fingerprint {
namespace {

using kestrum_fscache::stat_path;
using kestrum_testing::set_mtime;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;

class FileRecordTest : public ::testing::Test {
protected:
  void SetUp() override { write_file(file, "int a;"); }
  TempDir dir;
  TestEnv env;
  // The initializer calls `dir.file`, so this must stay declared after `dir`: members are
  // constructed in declaration order.
  const std::string file = dir.file("a.c");
};

TEST_F(FileRecordTest, StampProvesTheFileUnchangedUntilItIsWrittenOrReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool unchanged;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"touched",
       [](const std::string& f) {
         set_mtime(f, {1'600'000'000, 0});
       },
       false},
      {"rewritten with the same size and modification time",
       [](const std::string& f) {
         // Read before the write, which would replace it.
         const auto mtime = stat_path(f)->stamp.mtime;
         ::usleep(20'000); // the coarse clock moves on: the change time differs
         write_file(f, "int z;");
         // With "int z;" as long as "int a;" and the old modification time put back, only the
         // change time can give the rewrite away.
         set_mtime(f, mtime);
       },
       false},
      {"replaced by rename under the same times and size",
       [](const std::string& f) {
         const auto old = stat_path(f)->stamp;
         write_file(f + ".tmp", "int z;");
         set_mtime(f + ".tmp", old.mtime);
         std::filesystem::rename(f + ".tmp", f);
       },
       false},
  };
  for (const auto& c : cases) {
    // Restores the starting content, since the case before may have left "int z;" behind.
    write_file(file, "int a;");
    const FileFingerprint recorded = record_file(env, file);
    // Without a stamp `proves_unchanged` is false anyway, and the cases that expect false would
    // pass for the wrong reason.
    ASSERT_TRUE(recorded.stamp) << c.what;
    EXPECT_EQ(recorded.hash_hex, kestrum_hash::hash_bytes("int a;").to_hex()) << c.what;
    c.change(file);
    EXPECT_EQ(proves_unchanged(recorded, look_at(env, file)), c.unchanged) << c.what;
  }
}

TEST_F(FileRecordTest, FileWrittenInTheSecondItWasLookedAtHasNoStamp) {
  // Sets the clock to the file's own change time, as if the look came in the very moment of the
  // write.
  env.file_clock = stat_path(file)->stamp.ctime;
  const FileFingerprint recorded = record_file(env, file);
  EXPECT_FALSE(recorded.stamp);
  EXPECT_FALSE(recorded.hash_hex.empty());
  EXPECT_FALSE(proves_unchanged(recorded, look_at(env, file))); // so it is hashed again
}

TEST_F(FileRecordTest, OnlyRegularFilesAreRead) {
  const auto fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe nobody writes to would wait for ever.
  env.during_hash = [](const std::string& p) { throw std::runtime_error("opened " + p); };
  for (const auto& path : {fifo, dir.path().string()}) {
    const FileFingerprint recorded = record_file(env, path);
    EXPECT_TRUE(recorded.hash_hex.empty()) << path;
    EXPECT_TRUE(recorded.stamp) << path;
  }
  EXPECT_EQ(env.hashes, 0);
  const FileLook missing = look_at(env, dir.file("missing"));
  EXPECT_TRUE(is_gone(missing));
  // A look that found nothing yields the default fingerprint, with no hash and no stamp.
  EXPECT_EQ(record_after(env, dir.file("missing"), missing), FileFingerprint{});
  EXPECT_FALSE(is_gone(look_at(env, file)));
}

} // namespace
} // namespace kestrum_fingerprint
