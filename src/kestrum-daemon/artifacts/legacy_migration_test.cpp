/*
 * Runs the migration on real directories and checks both the returned results and the files left
 * behind. write_meta encodes a record with given outputs as a legacy file; the tests then call
 * migrate_meta_file or migrate_meta_files and read the payloads back by key and position. Between
 * them they cover decodable and broken records, payloads that already exist, a payload that cannot
 * be written, and entries that are not regular files.
 */
#include "kestrum-daemon/artifacts/legacy_migration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using kestrum_protocol::ArtifactData;
using kestrum_testing::read_file;
using testing::ArtifactDir;

// The output names are stored only inside the record; the payload files are named by position, so
// the second output of k2.meta ends up in k2_1.
void write_meta(const ArtifactDir& dir, const std::string& name,
                std::vector<std::pair<std::string, std::string>> outputs) {
  ArtifactData d;
  for (auto& [n, bytes] : outputs) d.outputs.push_back({n, SharedBytes::copy_of(bytes)});
  d.stdout_bytes = SharedBytes::copy_of("legacy out");
  d.exit_code = 0;
  auto bytes = kestrum_protocol::encode_payload(d);
  ASSERT_TRUE(bytes);
  dir.write(name, std::string(bytes->begin(), bytes->end()));
}

// The pointer refers into the given vector and is valid only as long as that vector is unchanged.
const MigrationResult* find(const std::vector<MigrationResult>& rs, const std::string& key) {
  auto it = std::ranges::find_if(rs, [&](const MigrationResult& r) { return r.key == key; });
  return it == rs.end() ? nullptr : &*it;
}

TEST(LegacyMigrationTest, WritesPayloadsOfEveryDecodableFileAndDeletesNone) {
  ArtifactDir dir;
  write_meta(dir, "x.meta", {{"x.o", "object"}});
  write_meta(dir, "k2.meta", {{"a.o", "aaaa"}, {"a.d", "deps"}});
  dir.write("broken.meta", "\x05\x00");
  write_meta(dir, "upper.META", {{"u.o", "u"}});

  const std::vector<MigrationResult> results = migrate_meta_files(dir.path());
  // Two of the four files count: broken.meta is listed but does not decode, and upper.META is not
  // listed because the extension must match in case.
  ASSERT_EQ(results.size(), 2u);
  const MigrationResult* x = find(results, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->payloads_in_place);
  EXPECT_EQ(x->meta_path, dir.path().join("x.meta"));
  ASSERT_TRUE(x->artifact.payloads);
  EXPECT_EQ((*x->artifact.payloads)[0].view(), "object");
  EXPECT_EQ(x->artifact.stdout_bytes.view(), "legacy out");
  EXPECT_FALSE(x->artifact.index.output_modes);
  EXPECT_EQ(read_file(dir / "x_0"), "object");
  EXPECT_EQ(read_file(dir / "k2_0"), "aaaa");
  EXPECT_EQ(read_file(dir / "k2_1"), "deps");
  // The legacy files stay until their index records exist; the undecodable one stays anyway.
  for (const char* name : {"x.meta", "k2.meta", "broken.meta", "upper.META"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "upper_0"));
}

TEST(LegacyMigrationTest, KeepsOnlyPayloadsAlreadyInPlaceWholeAndRegular) {
  ArtifactDir dir;
  ArtifactDir outside;
  // As long as the recorded "third", 5 bytes, so a check that followed the link k_2 would take the
  // payload as already in place.
  outside.write("target", "other");
  write_meta(dir, "k.meta", {{"0", "right"}, {"1", "bytes"}, {"2", "third"}, {"3", "x"}});
  dir.write("k_0", "RIGHT");                           // same length: kept as it is
  dir.write("k_1", "byt");                             // short: rewritten
  fs::create_symlink(outside / "target", dir / "k_2"); // a link: replaced, target untouched
  auto r = migrate_meta_file(dir.path().join("k.meta"), dir.path());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->payloads_in_place);
  // The upper-case bytes prove that the file was not rewritten: only type and length are compared,
  // not the contents.
  EXPECT_EQ(read_file(dir / "k_0"), "RIGHT");
  EXPECT_EQ(read_file(dir / "k_1"), "bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "k_2"));
  EXPECT_EQ(read_file(dir / "k_2"), "third");
  EXPECT_EQ(read_file(outside / "target"), "other");
  EXPECT_EQ(read_file(dir / "k_3"), "x");
}

TEST(LegacyMigrationTest, AFailedPayloadWriteIsReportedSoTheLegacyFileStays) {
  ArtifactDir dir;
  write_meta(dir, "k.meta", {{"a.o", "aa"}, {"b.o", "bb"}});
  fs::create_directory(dir / "k_0"); // nothing can be renamed over it
  auto r = migrate_meta_file(dir.path().join("k.meta"), dir.path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->payloads_in_place);
  // The failure of output 0 does not keep output 1 from being written, and a result is still
  // returned.
  EXPECT_EQ(read_file(dir / "k_1"), "bb");
  EXPECT_TRUE(fs::exists(dir / "k.meta"));
}

TEST(LegacyMigrationTest, UnlistableDirectoryAndUnreadableFilesYieldNothing) {
  ArtifactDir dir;
  EXPECT_TRUE(list_meta_files(dir.path().join("missing")).empty());
  EXPECT_TRUE(migrate_meta_files(dir.path().join("missing")).empty());
  EXPECT_FALSE(migrate_meta_file(dir.path().join("absent.meta"), dir.path()));
  // A directory can be opened for reading, so it is the file type check after the open that turns
  // it away.
  fs::create_directory(dir / "sub.meta");
  EXPECT_FALSE(migrate_meta_file(dir.path().join("sub.meta"), dir.path()));
  ASSERT_EQ(::mkfifo((dir / "pipe.meta").c_str(), 0600), 0); // no writer: must not block
  EXPECT_FALSE(migrate_meta_file(dir.path().join("pipe.meta"), dir.path()));
  // Both sub.meta and pipe.meta are listed by their extension here, yet neither gives a result.
  EXPECT_TRUE(migrate_meta_files(dir.path()).empty());
}

} // namespace
} // namespace kestrum_daemon::artifacts
