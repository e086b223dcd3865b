#include "kestrum-daemon/toolchain/pch_source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_testing::TempDir;

// "d1/d2/.../dN/" below the test's directory.
std::string nested_dirs(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "d" + std::to_string(i) + "/";
  return out;
}

TEST(ResolvePchSource, FindsTheHeaderItWasBuiltFrom) {
  TempDir dir;
  dir.write("inc/foo.h");
  dir.write("inc/bar.h");
  dir.write("far/inc/deep.h");
  dir.write("far/" + nested_dirs(9) + "inc/.keep");
  dir.write("far/" + nested_dirs(10) + "inc/.keep");
  PchSourceMap map;
  ASSERT_TRUE(record_pch_source(map, dir.file("out/moved.h.gch"), dir.file("was/moved.h")));

  struct Case {
    std::string pch;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"build/inc/foo.h.gch", "inc/foo.h"}, // the same relative place two levels up
      {"inc/bar.h.pch", "inc/bar.h"},       // beside it
      {"inc/bar.h.PCH", std::nullopt},      // the extension is compared exactly
      {"inc/bar.h", std::nullopt},          // not a precompiled header
      {"inc/noext", std::nullopt},
      {"inc/bar.h.\xff", std::nullopt},
      {"inc/none.h.gch", std::nullopt},   // no source anywhere
      {"out/moved.h.gch", "was/moved.h"}, // learned: found without the file system
      {"far/" + nested_dirs(9) + "inc/deep.h.gch", "far/inc/deep.h"}, // ten attempts
      {"far/" + nested_dirs(10) + "inc/deep.h.gch", std::nullopt},    // eleven needed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pch);
    const auto found = resolve_pch_source(dir.file(c.pch), map);
    ASSERT_EQ(found.has_value(), c.source.has_value());
    if (c.source) {
      EXPECT_EQ(found->path(), dir.file(*c.source));
    }
  }
}

TEST(RecordPchSource, OnlyPrecompiledOutputsAreRemembered) {
  PchSourceMap map;
  EXPECT_FALSE(record_pch_source(map, "/w/a.o", "/w/a.c"));
  EXPECT_FALSE(record_pch_source(map, "/w/a.h.GCH", "/w/a.h"));
  EXPECT_TRUE(record_pch_source(map, "/w/a.h.pch", "/w/a.h"));
  EXPECT_TRUE(record_pch_source(map, "/w/a.h.pch", "/w/b.h")); // a later compile replaces it
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(resolve_pch_source("/w/a.h.pch", map)->path(), "/w/b.h");
}

} // namespace
} // namespace kestrum_daemon::toolchain
