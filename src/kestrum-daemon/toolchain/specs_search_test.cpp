/*
 * Follows specs names from the command line to the ordered list of places they may be read from.
 * One fixed sample of driver output serves all the steps, with "/w" as the working directory, so
 * no driver is run.
 */
#include "kestrum-daemon/toolchain/specs_search.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

using Strings = std::vector<std::string>;

Strings paths(const std::vector<kestrum_core::NormalizedPath>& in) {
  Strings out;
  for (const auto& p : in) out.push_back(p.path());
  return out;
}

TEST(SpecsSearch, NamesAndPlacesInSearchOrder) {
  // "-c" is passed over, the lone "--specs" takes "c" from the next argument, and "-specs=" with
  // no value adds nothing.
  EXPECT_EQ(specs_names(Strings{"-specs=a.specs", "-c", "--specs=b", "--specs", "c", "-specs="}),
            (Strings{"a.specs", "b", "c"}));
  // gcc 12's answer, shortened: relative -B and LIBRARY_PATH entries are printed as given.
  const std::string printed = "install: /usr/lib/gcc/x86_64-linux-gnu/12/\n"
                              "programs: =bdir/x86_64-linux-gnu/12/:bdir/\n"
                              "libraries: =bdir/x86_64-linux-gnu/12/:bdir/:/usr/lib/gcc/x/12/:"
                              "lp/../lib/:/usr/lib/\n";
  EXPECT_EQ(search_dirs_of(printed, "programs: =", "/w"),
            (Strings{"/w/bdir/x86_64-linux-gnu/12/", "/w/bdir/"}));
  const auto dirs = search_dirs_of(printed, "libraries: =", "/w");
  // Stops the test here, because `dirs` is dereferenced from now on.
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (Strings{"/w/bdir/x86_64-linux-gnu/12/", "/w/bdir/", "/usr/lib/gcc/x/12/",
                            "/w/lp/../lib/", "/usr/lib/"}));
  EXPECT_FALSE(search_dirs_of("programs: =/usr/bin/\n", "libraries: =", "/w"));

  struct Row {
    const char* name;
    Strings places;
  };
  // Five library directories and then "/w" make six places for a relative name. The entry
  // "/w/lp/../lib/" still holds its ".." in the parsed list and becomes "/w/lib/" only when the
  // candidate path is normalized.
  const std::vector<Row> rows = {
      {"my.specs",
       {"/w/bdir/x86_64-linux-gnu/12/my.specs", "/w/bdir/my.specs", "/usr/lib/gcc/x/12/my.specs",
        "/w/lib/my.specs", "/usr/lib/my.specs", "/w/my.specs"}},
      // A relative name with a directory is searched the same way.
      {"sub/s",
       {"/w/bdir/x86_64-linux-gnu/12/sub/s", "/w/bdir/sub/s", "/usr/lib/gcc/x/12/sub/s",
        "/w/lib/sub/s", "/usr/lib/sub/s", "/w/sub/s"}},
      {"/etc/abs.specs", {"/etc/abs.specs"}},
  };
  for (const auto& r : rows) EXPECT_EQ(paths(specs_candidates(r.name, *dirs, "/w")), r.places);
}

} // namespace
} // namespace kestrum_daemon::toolchain
