#include "kestrum-depgraph/path_links.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

using kestrum_core::NormalizedPath;
using kestrum_depgraph::path_links::links_hold;
using kestrum_depgraph::path_links::LinkWalker;
using kestrum_testing::TempDir;
namespace fs = std::filesystem;

// Each way a link can stand on the path to a header: what is recorded, and that retargeting the
// link (as `ln -sfn` does: the old entry goes, a new one takes its name) breaks the record while
// leaving it alone, or rewriting the file it leads to in place, does not.
TEST(PathLinks, EveryLinkOnThePathIsRecordedAndRetargetingOneIsSeen) {
  struct Case {
    std::string name;
    std::string searched;                     // relative to the tree
    std::function<void(const TempDir&)> link; // makes the links
    std::string link_path;                    // the link to retarget
    std::string new_target;
    std::string recorded; // relative to the tree
    std::string resolved; // the file the links led to
  };
  const std::vector<Case> cases{
      {"directory given to -I", "inc/h.h",
       [](const TempDir& t) { fs::create_directory_symlink("a", t.path() / "inc"); }, "inc", "b",
       "inc/h.h", "a/h.h"},
      {"link in the middle", "top/mid/h.h",
       [](const TempDir& t) {
         fs::create_directories(t.path() / "top");
         fs::create_directory_symlink("../a", t.path() / "top/mid");
       },
       "top/mid", "../b", "top/mid/h.h", "a/h.h"},
      {"header itself", "h.h",
       [](const TempDir& t) { fs::create_symlink(t.file("a/h.h"), t.path() / "h.h"); }, "h.h",
       "b/h.h", "h.h", "a/h.h"},
      {"\"..\" after a link", "up/../a/h.h",
       [](const TempDir& t) { fs::create_directory_symlink("a/deep", t.path() / "up"); }, "up",
       "b/deep", "a/a/h.h", "a/a/h.h"},
  };
  for (const auto& c : cases) {
    TempDir t;
    t.write("a/h.h", "int a;\n");
    t.write("b/h.h", "int b;\n");
    t.write("a/deep/keep", "");
    t.write("b/deep/keep", "");
    t.write("a/a/h.h", "int aa;\n");
    t.write("b/a/h.h", "int ba;\n");
    c.link(t);
    LinkWalker walker;
    EXPECT_EQ(walker.record(t.file(c.searched)).path(), t.file(c.recorded)) << c.name;
    // The walk's look at the file it led to, under that file's path: never a link's.
    const auto stats = walker.take_stats();
    struct stat st {};
    ASSERT_EQ(::lstat(t.file(c.resolved).c_str(), &st), 0);
    const auto found = stats.find(NormalizedPath(t.file(c.resolved)));
    ASSERT_NE(found, stats.end()) << c.name;
    EXPECT_EQ(found->second.st_ino, st.st_ino) << c.name;
    EXPECT_EQ(stats.size(), 1u) << c.name;
    const auto links = walker.take();
    ASSERT_FALSE(links.links.empty()) << c.name;
    EXPECT_EQ(links.links.front().path, NormalizedPath(t.file(c.link_path))) << c.name;
    const NormalizedPath* resolved = links.resolved_of(NormalizedPath(t.file(c.recorded)));
    if (c.recorded == c.resolved)
      EXPECT_EQ(resolved, nullptr) << c.name;
    else
      EXPECT_EQ(resolved ? resolved->path() : "", t.file(c.resolved)) << c.name;

    EXPECT_TRUE(links_hold(links.links)) << c.name;
    t.write(c.resolved, "int changed;\n"); // the content is the hash's business
    EXPECT_TRUE(links_hold(links.links)) << c.name;
    fs::remove(t.path() / c.link_path);
    fs::create_symlink(c.new_target, t.path() / c.link_path);
    EXPECT_FALSE(links_hold(links.links)) << c.name;
  }
}

// A path without links records nothing, and a directory that becomes a link under a ".." is
// seen; what is relative or missing stays lexical.
TEST(PathLinks, PlainMissingAndRelativePaths) {
  TempDir t;
  t.write("inc/h.h", "");
  t.write("other/x/keep", "");
  LinkWalker walker;
  EXPECT_EQ(walker.record(t.file("inc/./h.h")).path(), t.file("inc/h.h"));
  EXPECT_TRUE(walker.take().empty());
  EXPECT_EQ(walker.record(t.file("gone/../h.h")).path(), t.file("h.h"));
  EXPECT_EQ(walker.record("rel/./h.h").path(), "rel/h.h");
  EXPECT_TRUE(walker.take().empty());

  EXPECT_EQ(walker.record(t.file("inc/../inc/h.h")).path(), t.file("inc/h.h"));
  const auto links = walker.take();
  EXPECT_TRUE(links_hold(links.links));
  fs::rename(t.path() / "inc", t.path() / "old");
  fs::create_directory_symlink(t.file("other/x"), t.path() / "inc");
  EXPECT_FALSE(links_hold(links.links)) << "inc/.. now leaves other/x";
}
