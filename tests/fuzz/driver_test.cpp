// The mutation driver: gate-keeping mutations keep an input past its decoder's first check, the
// same seed gives the same inputs, and every way a target fails saves the input under its seed
// and iteration, where the next run replays it and fails again.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "bounded_run.hpp"
#include "daemon_process.hpp"
#include "mutator.hpp"

namespace kestrum_fuzz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t le(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

TEST(Mutator, KeptGatesStayIntactAndTheRestIsMutatedToo) {
  Bytes frame{12, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 9, 9, 9, 9};
  Bytes snapshot{'K', 'M', 'D', 'G', 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  Bytes vora(3 * 4096, 0x11);
  std::memcpy(vora.data(), "vora\x1a\n\xa9\r\n", 9);
  const std::vector<Bytes> pool{frame, snapshot};
  Rng rng(7);
  std::size_t changed_frames = 0, broken_frames = 0;
  for (int i = 0; i < 2000; ++i) {
    const Bytes f = mutate(frame, pool, {Gate::Frame}, true, rng);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(le(f, 0, 4), f.size() - 4);
    changed_frames += f != frame;
    const Bytes s = mutate(snapshot, pool, {Gate::Snapshot}, true, rng);
    ASSERT_GE(s.size(), 16u);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), Bytes(snapshot.begin(), snapshot.begin() + 8));
    EXPECT_EQ(le(s, 8, 8), s.size() - 16);
    const Bytes v = mutate(vora, pool, {Gate::Vora, 4096, 9, 64, 128, 2}, true, rng);
    ASSERT_EQ(v.size(), vora.size());
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 9), Bytes(vora.begin(), vora.begin() + 9));
    // The changes lie in one region: the header, one slot or one page.
    std::set<std::size_t> pages;
    for (std::size_t at = 0; at < v.size(); ++at)
      if (v[at] != vora[at]) pages.insert(at / 4096);
    EXPECT_LE(pages.size(), 1u);
    const Bytes loose = mutate(frame, pool, {Gate::Frame}, false, rng);
    broken_frames += loose.size() < 4 || le(loose, 0, 4) != loose.size() - 4;
  }
  EXPECT_GT(changed_frames, 1900u);
  EXPECT_GT(broken_frames, 500u) << "the other half may break the gate";

  Rng a(99), b(99);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(mutate(frame, pool, {Gate::Frame}, i % 2 == 0, a),
              mutate(frame, pool, {Gate::Frame}, i % 2 == 0, b));
}

std::vector<std::string> saved(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A heap overflow fails a run only where AddressSanitizer is built in; the other ways fail in
// every build.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::array<const char*, 3> kFailureModes{"overflow", "throw", "check"};
#else
constexpr std::array<const char*, 2> kFailureModes{"throw", "check"};
#endif

TEST(Driver, AFailingInputIsSavedUnderItsSeedAndReplayedNextTime) {
  for (const std::string mode : kFailureModes) {
    kestrum_testing::TempDir dir("kestrum-fuzz");
    const fs::path corpus = dir.path() / "corpus";
    fs::create_directories(corpus);
    std::vector<std::string> env{"FUZZ_SELFTEST_MODE=" + mode, "ASAN_OPTIONS=detect_leaks=0"};
    const auto run = [&](const char* runs) {
      return kestrum_test_client::run_bounded(
          {{KESTRUM_FUZZ_SELFTEST, "--runs", runs, "--seed", "5", "--corpus", corpus.native()},
           env,
           dir.path().native(),
           60s});
    };
    const auto first = run("100000");
    EXPECT_NE(first.status, 0) << mode;
    const auto names = saved(corpus);
    ASSERT_EQ(names.size(), 1u) << mode << first.err;
    EXPECT_TRUE(names[0].starts_with("crash-5-")) << names[0];
    EXPECT_NE(first.err.find("failing input saved as " + (corpus / names[0]).native()),
              std::string::npos)
        << first.err;
    std::ifstream in(corpus / names[0], std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(input.find('\xff'), std::string::npos) << mode;

    // The same seed finds the same input again: remove it and run once more.
    fs::remove(corpus / names[0]);
    run("100000");
    EXPECT_EQ(saved(corpus), names) << mode;

    // Now it is in the corpus: a run without mutations fails on it at once.
    const auto replay = run("0");
    EXPECT_NE(replay.status, 0) << mode;
    EXPECT_NE(replay.err.find("crash-replay-" + names[0]), std::string::npos) << replay.err;

    // In a directory that is only replayed, not mutated, it fails the run just as well.
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    fs::rename(corpus / names[0], real / names[0]);
    const auto replay_only =
        kestrum_test_client::run_bounded({{KESTRUM_FUZZ_SELFTEST, "--runs", "0", "--corpus",
                                           corpus.native(), "--replay", real.native()},
                                          env,
                                          dir.path().native(),
                                          60s});
    EXPECT_NE(replay_only.status, 0) << mode;
    EXPECT_NE(replay_only.err.find("crash-replay-" + names[0]), std::string::npos)
        << replay_only.err;
  }
}

} // namespace
} // namespace kestrum_fuzz
