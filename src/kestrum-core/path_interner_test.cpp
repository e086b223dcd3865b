#include "kestrum-core/path_interner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace kestrum_core {
namespace {

// Two values share storage when their texts are one object.
bool shared(const NormalizedPath& a, const NormalizedPath& b) {
  return &a.path() == &b.path();
}

TEST(NormalizedPath, CopiesShareTheirTextAndStayValid) {
  std::optional<NormalizedPath> original(NormalizedPath("/a/long/enough/path/to/a/header.h"));
  NormalizedPath copy = *original;
  EXPECT_TRUE(shared(copy, *original));
  original.reset();
  EXPECT_EQ(copy.path(), "/a/long/enough/path/to/a/header.h");
  NormalizedPath moved = std::move(copy);
  EXPECT_EQ(moved.path(), "/a/long/enough/path/to/a/header.h");
  EXPECT_TRUE(copy.empty()); // NOLINT: the moved-from value reads as the empty path
  EXPECT_EQ(copy, NormalizedPath());
  EXPECT_EQ(NormalizedPath("./").path(), "");
  EXPECT_EQ(NormalizedPath("./"), NormalizedPath());
}

TEST(PathInterner, EqualBytesShareOneTextOtherBytesStayApart) {
  PathInterner table;
  const NormalizedPath a = table.intern(NormalizedPath("/src/include/header.h"));
  const NormalizedPath b = table.intern(NormalizedPath(std::string("/src/include/header.h")));
  EXPECT_TRUE(shared(a, b));
  // Text not in normal form is normalised and then found.
  const NormalizedPath c = table.intern_text("/src//include/./header.h");
  EXPECT_TRUE(shared(a, c));
  EXPECT_TRUE(shared(a, table.intern_text("/src/include/header.h")));
  // A name differing in case or in one ill-formed byte is a text of its own.
  const NormalizedPath upper = table.intern_text("/src/include/Header.h");
  const NormalizedPath bad = table.intern_text("/src/include/header.h\xFF");
  EXPECT_EQ(upper.path(), "/src/include/Header.h");
  EXPECT_EQ(bad.path(), "/src/include/header.h\xFF");
  EXPECT_FALSE(shared(a, upper));
  EXPECT_FALSE(shared(a, bad));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.intern_text("").empty());
  EXPECT_TRUE(table.intern(NormalizedPath()).empty());
  EXPECT_EQ(table.size(), 3u);
}

TEST(PathInterner, SweepDropsOnlyWhatNobodyElseHolds) {
  std::optional<PathInterner> table(std::in_place);
  NormalizedPath kept = table->intern_text("/kept/header.h");
  std::vector<NormalizedPath> list{"/x/one.h", "/x/two.h", "/kept/header.h"};
  table->intern_all(list);
  EXPECT_TRUE(shared(kept, list[2]));
  list.resize(1);
  EXPECT_EQ(table->sweep(), 1u); // "/x/two.h"
  EXPECT_EQ(table->size(), 2u);
  // A path interned after a sweep dropped its text gets a text again.
  EXPECT_EQ(table->intern_text("/x/two.h").path(), "/x/two.h");
  table.reset();
  EXPECT_EQ(kept.path(), "/kept/header.h");
  EXPECT_EQ(list[0].path(), "/x/one.h");
}

// Threads intern the same paths while another sweeps: every value handed out names the path it
// was asked for, and the paths that stay held end up sharing one text each.
TEST(PathInterner, ConcurrentInternAndSweep) {
  PathInterner table;
  constexpr int kThreads = 4, kPaths = 200;
  std::vector<std::vector<NormalizedPath>> got(kThreads);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) table.sweep();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (int i = 0; i < kPaths; ++i) {
          auto p = table.intern_text("/tree/dir" + std::to_string(i % 17) + "/h" +
                                     std::to_string(i) + ".h");
          if (round == 19) got[t].push_back(p);
        }
    });
  for (auto& w : workers) w.join();
  done = true;
  sweeper.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), std::size_t{kPaths});
    for (int i = 0; i < kPaths; ++i) {
      EXPECT_EQ(got[t][i].path(),
                "/tree/dir" + std::to_string(i % 17) + "/h" + std::to_string(i) + ".h");
      // Held from the moment it was handed out, so no sweep could drop it meanwhile.
      EXPECT_TRUE(shared(got[t][i], got[0][i]));
      EXPECT_TRUE(shared(table.intern(got[t][i]), got[t][i]));
    }
  }
  EXPECT_EQ(table.size(), std::size_t{kPaths});
}

} // namespace
} // namespace kestrum_core
