#include "kestrum-core/path.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kestrum_core {
namespace {

TEST(Normalize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {".", ""},           {"./", ""},
      {"a/./b", "a/b"},   {"a//b/", "a/b"},    {"a/b/../c", "a/c"},
      {"a/..", ""},       {"../a", "../a"},    {"a/../../b", "../b"},
      {"../..", "../.."}, {"/", "/"},          {"//a", "/a"},
      {"/..", "/.."},     {"/a/../..", "/.."}, {"a\\b", "a\\b"},
      {"c:/x", "c:/x"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(normalize(in), out) << "input: " << in;
    EXPECT_EQ(normalize(normalize(in)), out) << "idempotent: " << in;
  }
}

TEST(NormalizeForKey, FoldingModeLowerCasesWithUnicodeRules) {
  EXPECT_EQ(normalize_for_key("/Users/Me/Src/./A.c", CaseFolding::Fold), "/users/me/src/a.c");
  // Final sigma at the end of a word; a capital I with dot becomes two code points.
  EXPECT_EQ(normalize_for_key("/ΟΔΟΣ/x", CaseFolding::Fold), "/οδος/x");
  EXPECT_EQ(normalize_for_key("\xC4\xB0", CaseFolding::Fold), "i\xCC\x87");
  // Ill-formed bytes become U+FFFD before lower-casing.
  EXPECT_EQ(normalize_for_key("A\xFF", CaseFolding::Fold), "a\xEF\xBF\xBD");
}

TEST(NormalizeForKey, KeepModeKeepsCaseAndReplacesIllFormedBytes) {
  EXPECT_EQ(normalize_for_key("/usr/include/xt_MARK.h", CaseFolding::Keep),
            "/usr/include/xt_MARK.h");
  EXPECT_EQ(normalize_for_key("a/\xC3(", CaseFolding::Keep), "a/\xEF\xBF\xBD(");
}

TEST(NormalizedPath, PlatformKeyModeOnLinuxKeepsDistinctCaseFilesApart) {
  ASSERT_EQ(kPlatformCaseFolding, CaseFolding::Keep);
  EXPECT_NE(NormalizedPath("/inc/xt_MARK.h"), NormalizedPath("/inc/xt_mark.h"));
  NormalizedPath p("/Users/Me/Src/./A.c");
  EXPECT_EQ(p.path(), "/Users/Me/Src/A.c");
  EXPECT_EQ(p.case_key(), "/Users/Me/Src/A.c");
}

TEST(NormalizedPath, EqualityOrderAndHashFollowTheKey) {
  EXPECT_EQ(NormalizedPath("a/b"), NormalizedPath("a/b/"));
  EXPECT_EQ(NormalizedPath("a/../b"), NormalizedPath("b"));
  EXPECT_EQ(NormalizedPath("a/.."), NormalizedPath(""));
  EXPECT_EQ(NormalizedPath("."), NormalizedPath(""));
  EXPECT_NE(NormalizedPath("../x"), NormalizedPath("x"));
  EXPECT_NE(NormalizedPath("/.."), NormalizedPath("/"));
  EXPECT_NE(NormalizedPath("a\\b"), NormalizedPath("a/b"));
  // Precomposed and decomposed letters are different paths.
  EXPECT_NE(NormalizedPath("\xC3\xA9"), NormalizedPath("e\xCC\x81"));
  // Different ill-formed bytes share the replacement character.
  EXPECT_EQ(NormalizedPath("x\xFF"), NormalizedPath("x\xFE"));
  EXPECT_LT(NormalizedPath(""), NormalizedPath("a"));
  EXPECT_LT(NormalizedPath("/a"), NormalizedPath("/b"));
  // Keys compare as unsigned bytes: code-point order, not signed-char order.
  EXPECT_LT(NormalizedPath("/z"), NormalizedPath("/\xC3\xA9"));
  EXPECT_LT(NormalizedPath("/a"), NormalizedPath("/a/b"));
  std::unordered_set<NormalizedPath> set{NormalizedPath("a/./b"), NormalizedPath("a/b/")};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(NormalizedPath("a/b") == std::string_view("a/./b/"));
  EXPECT_TRUE(NormalizedPath("a/b") == "a/./b/");
  EXPECT_TRUE("a/./b/" == NormalizedPath("a/b"));
  EXPECT_TRUE(NormalizedPath("a/b") == std::string("a//b"));
  EXPECT_TRUE(NormalizedPath("a/b") == std::filesystem::path("a/b/."));
}

TEST(NormalizedPath, Join) {
  NormalizedPath base("/src/lib");
  EXPECT_EQ(base.join("x/../y.c").path(), "/src/lib/y.c");
  EXPECT_EQ(base.join("/abs/./z").path(), "/abs/z");
  EXPECT_EQ(base.join("").path(), "/src/lib");
  EXPECT_EQ(NormalizedPath("").join("a").path(), "a");
  EXPECT_EQ(NormalizedPath("/").join("a").path(), "/a");
  EXPECT_EQ(base.path(), "/src/lib");
}

} // namespace
} // namespace kestrum_core
