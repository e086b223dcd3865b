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
}

// Ill-formed bytes stay in the key as they are, in both modes, so that two names the file system
// tells apart are two keys; only well-formed runs are lower-cased.
TEST(NormalizeForKey, IllFormedBytesAreKeptExactly) {
  const struct {
    const char* in;
    CaseFolding folding;
    std::string key;
  } cases[] = {
      {"A\xFF", CaseFolding::Fold, "a\xFF"},
      {"/Inc\xFE/X\xC3(\xC3\x89", CaseFolding::Fold, "/inc\xFE/x\xC3(\xC3\xA9"},
      // Input that ends inside a sequence.
      {"Dir/\xE2\x82", CaseFolding::Fold, "dir/\xE2\x82"},
      {"/usr/include/xt_MARK.h", CaseFolding::Keep, "/usr/include/xt_MARK.h"},
      {"a/./\xC3(", CaseFolding::Keep, "a/\xC3("},
      {"B/\xFF/../\xFE", CaseFolding::Keep, "B/\xFE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_for_key(c.in, c.folding), c.key) << "input: " << c.in;
  EXPECT_NE(normalize_for_key("inc\xFF", CaseFolding::Fold),
            normalize_for_key("inc\xFE", CaseFolding::Fold));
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
  // Names that differ only in ill-formed bytes are different paths, ordered by their bytes.
  EXPECT_NE(NormalizedPath("inc\xFF"), NormalizedPath("inc\xFE"));
  EXPECT_NE(NormalizedPath("inc\xFF"), NormalizedPath("inc\xEF\xBF\xBD"));
  EXPECT_LT(NormalizedPath("inc\xFE"), NormalizedPath("inc\xFF"));
  EXPECT_EQ(NormalizedPath("inc\xFF/./a"), NormalizedPath("inc\xFF//a/"));
  EXPECT_LT(NormalizedPath(""), NormalizedPath("a"));
  EXPECT_LT(NormalizedPath("/a"), NormalizedPath("/b"));
  // Keys compare as unsigned bytes: code-point order, not signed-char order.
  EXPECT_LT(NormalizedPath("/z"), NormalizedPath("/\xC3\xA9"));
  EXPECT_LT(NormalizedPath("/a"), NormalizedPath("/a/b"));
  std::unordered_set<NormalizedPath> set{NormalizedPath("a/./b"), NormalizedPath("a/b/"),
                                         NormalizedPath("x\xFF"), NormalizedPath("x\xFE")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(NormalizedPath("a/b") == std::string_view("a/./b/"));
  EXPECT_TRUE(NormalizedPath("a/b") == "a/./b/");
  EXPECT_TRUE("a/./b/" == NormalizedPath("a/b"));
  EXPECT_TRUE(NormalizedPath("a/b") == std::string("a//b"));
}

TEST(NormalizedPath, ShowsReplacementCharactersButKeepsTheBytes) {
  const NormalizedPath p("/src/inc\xFF/a.h");
  EXPECT_EQ(p.path(), "/src/inc\xFF/a.h");
  EXPECT_EQ(fmt::format("{}", p), "/src/inc\xEF\xBF\xBD/a.h");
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
