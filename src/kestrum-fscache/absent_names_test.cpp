// The memory of names found absent: what each watcher report makes it forget (the name it names,
// every name of a directory it names, everything on lost events), that a look older than a
// forgetting is not kept, and that names found under one watch of a directory are not answered
// under another.
#include "kestrum-fscache/absent_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum-fscache/cache_system.hpp"

namespace kestrum_fscache {
namespace {

using kestrum_core::NormalizedPath;

constexpr std::uint64_t kArming = 7;

// A memory holding h.h and g.h absent in /p/src and x.h in /p/src/sub.
void fill(AbsentNames& m) {
  for (const auto& [dir, name] : {std::pair{"/p/src", "h.h"}, std::pair{"/p/src", "g.h"},
                                  std::pair{"/p/src/sub", "x.h"}})
    ASSERT_TRUE(m.put(dir, name, kArming, m.epoch())) << dir << "/" << name;
}

TEST(AbsentNames, EachReportForgetsWhatItNames) {
  struct Row {
    const char* what;
    std::vector<const char*> changed; // the paths of one watcher batch
    bool h, g, x;                     // still remembered after it
  };
  const Row rows[] = {
      {"an event naming one name", {"/p/src/h.h"}, false, true, true},
      {"an object written beside the headers' names", {"/p/src/a.o", "/p/src/a.o.tmp"}, true, true,
       true},
      {"an event naming the directory itself", {"/p/src"}, false, false, true},
      {"an event on a directory's entry in its parent", {"/p/src/sub"}, true, true, false},
      {"a name in another directory", {"/p/inc/h.h"}, true, true, true},
      {"an empty batch", {}, true, true, true},
  };
  for (const Row& r : rows) {
    AbsentNames m;
    fill(m);
    std::vector<NormalizedPath> changed;
    for (const char* p : r.changed) changed.emplace_back(p);
    m.forget(changed);
    EXPECT_EQ(m.absent("/p/src", "h.h", kArming), r.h) << r.what;
    EXPECT_EQ(m.absent("/p/src", "g.h", kArming), r.g) << r.what;
    EXPECT_EQ(m.absent("/p/src/sub", "x.h", kArming), r.x) << r.what;
    EXPECT_EQ(m.size(), std::size_t{r.h} + r.g + r.x) << r.what;
  }
}

TEST(AbsentNames, TheCacheSystemsReportsAndLostEventsForgetIt) {
  CacheSystem cache;
  fill(cache.absent_names);
  const NormalizedPath made[] = {NormalizedPath("/p/src/h.h")};
  const NormalizedPath gone[] = {NormalizedPath("/p/src/sub")};
  cache.apply_changes(made);
  EXPECT_FALSE(cache.absent_names.absent("/p/src", "h.h", kArming));
  EXPECT_TRUE(cache.absent_names.absent("/p/src", "g.h", kArming));
  cache.apply_changes_with_removals({}, gone);
  EXPECT_FALSE(cache.absent_names.absent("/p/src/sub", "x.h", kArming));
  EXPECT_TRUE(cache.absent_names.absent("/p/src", "g.h", kArming));
  cache.apply_overflow();
  EXPECT_FALSE(cache.absent_names.absent("/p/src", "g.h", kArming));
  EXPECT_EQ(cache.absent_names.size(), 0u);
}

TEST(AbsentNames, ALookOlderThanAForgettingIsNotKept) {
  AbsentNames m;
  // The epoch read before the look; a batch applied before the put may tell of a file made
  // after the look, wherever it names.
  const std::uint64_t before = m.epoch();
  const NormalizedPath elsewhere[] = {NormalizedPath("/p/obj/a.o")};
  m.forget(elsewhere);
  EXPECT_FALSE(m.put("/p/src", "h.h", kArming, before));
  EXPECT_FALSE(m.absent("/p/src", "h.h", kArming));
  m.forget_all();
  EXPECT_FALSE(m.put("/p/src", "h.h", kArming, before));
  // A look after the forgetting is kept.
  EXPECT_TRUE(m.put("/p/src", "h.h", kArming, m.epoch()));
  EXPECT_TRUE(m.absent("/p/src", "h.h", kArming));
}

TEST(AbsentNames, NamesAreAnsweredOnlyUnderTheWatchTheyWereFoundUnder) {
  AbsentNames m;
  fill(m);
  // The directory watched again: what the earlier watch found is not answered under the new one.
  EXPECT_FALSE(m.absent("/p/src", "h.h", kArming + 1));
  // A look under the later watch drops the earlier names; one under the earlier is not kept.
  EXPECT_TRUE(m.put("/p/src", "k.h", kArming + 1, m.epoch()));
  EXPECT_TRUE(m.absent("/p/src", "k.h", kArming + 1));
  EXPECT_FALSE(m.absent("/p/src", "h.h", kArming));
  EXPECT_FALSE(m.absent("/p/src", "g.h", kArming + 1));
  EXPECT_FALSE(m.put("/p/src", "h.h", kArming, m.epoch()));
  EXPECT_EQ(m.size(), 2u); // k.h, and x.h in the other directory
}

} // namespace
} // namespace kestrum_fscache
