/*
 * Runs tables of paths through the path_util functions and compares the results with literal
 * expectations. The piece functions return optionals while the tables hold C strings, so both
 * sides go through the show overloads and are compared as text, which keeps a missing piece apart
 * from an empty one.
 */
#include "kestrum-core/path_util.hpp"

#include <gtest/gtest.h>

namespace kestrum_core::path_util {
namespace {

// Marks a piece that must be absent; "" in the same column means present but empty, as with the
// extension of "foo.".
constexpr const char* kNone = nullptr;

// The quotes carry the distinction: an empty value becomes a pair of quotes, a missing one the
// bare word none.
std::string show(std::optional<std::string_view> v) {
  return v ? "\"" + std::string(*v) + "\"" : "none";
}
// The null test has to come first, because building a std::string from a null pointer is
// undefined.
std::string show(const char* v) {
  return v ? "\"" + std::string(v) + "\"" : "none";
}

struct PieceCase {
  const char* path;
  const char* name;
  const char* stem;
  const char* ext;
  const char* parent;
};

// Name, stem and extension go missing together when there is no ordinary final component, but the
// parent need not: "a/.." has no name and still has the parent "a". "/." is trimmed to "/" and so
// has none of the four.
TEST(PathUtil, PiecesTable) {
  const PieceCase cases[] = {
      {"", kNone, kNone, kNone, kNone},
      {"/", kNone, kNone, kNone, kNone},
      {"//", kNone, kNone, kNone, kNone},
      {".", kNone, kNone, kNone, ""},
      {"./", kNone, kNone, kNone, ""},
      {"..", kNone, kNone, kNone, ""},
      {"a/..", kNone, kNone, kNone, "a"},
      {"/..", kNone, kNone, kNone, "/"},
      {"foo", "foo", "foo", kNone, ""},
      {"/foo", "foo", "foo", kNone, "/"},
      {"foo.rs", "foo.rs", "foo", "rs", ""},
      {"/w/src/main.c", "main.c", "main", "c", "/w/src"},
      {"foo.tar.gz", "foo.tar.gz", "foo.tar", "gz", ""},
      {".bashrc", ".bashrc", ".bashrc", kNone, ""},
      {".a.b", ".a.b", ".a", "b", ""},
      {"foo.", "foo.", "foo", "", ""},
      {"a.b/c", "c", "c", kNone, "a.b"},
      {"foo/bar/", "bar", "bar", kNone, "foo"},
      {"foo/bar/.", "bar", "bar", kNone, "foo"},
      {"foo/bar/./", "bar", "bar", kNone, "foo"},
      {"a/./b", "b", "b", kNone, "a"},
      {"a//b", "b", "b", kNone, "a"},
      {"./foo.o", "foo.o", "foo", "o", "."},
      {"../x.h", "x.h", "x", "h", ".."},
      {"/.", kNone, kNone, kNone, kNone},
      {"a\\b.c", "a\\b.c", "a\\b", "c", ""},
      {"/w/prog.M", "prog.M", "prog", "M", "/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path: \"") + c.path + "\"");
    EXPECT_EQ(show(file_name(c.path)), show(c.name));
    EXPECT_EQ(show(file_stem(c.path)), show(c.stem));
    EXPECT_EQ(show(extension(c.path)), show(c.ext));
    EXPECT_EQ(show(parent(c.path)), show(c.parent));
  }
}

// The cut falls at the end of the stem inside the original text: in "a/b.c/." the stem "b" ends at
// offset 3, so "a/b" is kept and ".o" added.
TEST(PathUtil, WithExtensionTable) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"main.c", "o", "main.o"},
      {"/w/main.c", "d", "/w/main.d"},
      {"foo.tar.gz", "", "foo.tar"},
      {"foo", "o", "foo.o"},
      {"foo", "", "foo"},
      {".bashrc", "o", ".bashrc.o"},
      {"dir/", "o", "dir.o"},
      {"a/b.c/.", "o", "a/b.o"},
      {"foo.", "o", "foo.o"},
      {"out.o", "bin.tmp", "out.bin.tmp"},
      {"", "o", ""},
      {"/", "o", "/"},
      {"a/..", "o", "a/.."},
  };
  for (auto [path, ext, want] : cases) {
    EXPECT_EQ(with_extension(path, ext), want) << "path: " << path << " ext: " << ext;
  }
}

// Unlike NormalizedPath::join, ".." is left in place and an empty component still brings the
// separator, so "/w" joined with "" is "/w/".
TEST(PathUtil, JoinTable) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/w", "main.c", "/w/main.c"},
      {"/w/", "main.c", "/w/main.c"},
      {"", "main.c", "main.c"},
      {"/w", "/abs/x.h", "/abs/x.h"},
      {"/w", "../inc", "/w/../inc"},
      {"/w", "", "/w/"},
      {"", "", ""},
      {"rel", "b", "rel/b"},
  };
  for (auto [base, comp, want] : cases) {
    EXPECT_EQ(join(base, comp), want) << "base: " << base << " component: " << comp;
  }
}

} // namespace
} // namespace kestrum_core::path_util
