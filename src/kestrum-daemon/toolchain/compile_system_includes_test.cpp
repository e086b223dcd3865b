#include "kestrum-daemon/toolchain/compile_system_includes.hpp"

#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<std::vector<NormalizedPath>, DiscoveryTimedOut>;

std::string script(const kestrum_testing::TempDir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

constexpr const char* kListing =
    "echo '#include <...> search starts here:' >&2; echo ' /opt/x/include' >&2; "
    "echo 'End of search list.' >&2";

class SystemIncludeDirsTest : public ::testing::Test {
protected:
  // Each request on a strand of its own, as the daemon runs them: the race against the time
  // limit and the run's two drains are child coroutines on the request's executor.
  std::future<Result> get(SystemIncludeDirs& dirs, std::string compiler) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), dirs.get(std::move(compiler)),
                          asio::use_future);
  }
  platform::Runtime rt_{2};
  kestrum_testing::TempDir dir_;
};

TEST_F(SystemIncludeDirsTest, RealCompilersListTheirDirectoriesOncePerPath) {
  SystemIncludeDirs dirs;
  for (const char* compiler : {"gcc", "clang"}) {
    Result r = get(dirs, compiler).get();
    ASSERT_TRUE(r) << compiler;
    EXPECT_NE(std::find(r->begin(), r->end(), NormalizedPath("/usr/include")), r->end())
        << compiler;
  }
  // The second request for a path is answered from memory: the script counts its runs.
  const std::string counter = dir_.file("runs");
  const std::string cc =
      script(dir_, "cc", std::string("echo run >> ") + counter + "; " + kListing);
  for (int i = 0; i < 3; ++i) {
    Result r = get(dirs, cc).get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<NormalizedPath>{NormalizedPath("/opt/x/include")});
  }
  EXPECT_EQ(kestrum_testing::read_file(counter), "run\n");
  dirs.clear();
  ASSERT_TRUE(get(dirs, cc).get());
  EXPECT_EQ(kestrum_testing::read_file(counter), "run\nrun\n");
  // A compiler that cannot be run has no directories.
  Result missing = get(dirs, dir_.file("no-such-compiler")).get();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// A compiler that never answers is given up with the message, and the requests that waited for
// it get the same answer without a run of their own; another compiler is not held up meanwhile.
TEST_F(SystemIncludeDirsTest, HangingCompilerIsGivenUpWithoutHoldingUpOthers) {
  using namespace std::chrono_literals;
  const std::string runs = dir_.file("slow-runs");
  const std::string slow = script(dir_, "slow", "echo run >> " + runs + "; exec sleep 60");
  const std::string fast = script(dir_, "fast", kListing);
  // The fast compiler must be answered, and each slow run have started, before the slow limit
  // runs out. A loaded machine may hold either back past any one limit (though never add a run
  // or bring the answer early): the limit doubles until both came in time.
  for (auto limit = 1500ms;; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    fs::remove(runs);
    SystemIncludeDirs dirs(limit);
    auto first = get(dirs, slow);
    auto second = get(dirs, slow);
    auto other = get(dirs, fast);
    ASSERT_EQ(other.wait_for(120s), std::future_status::ready);
    const Result fast_result = other.get();
    // Answered while the slow discovery still runs.
    const bool answered_first = first.wait_for(0ms) == std::future_status::timeout;
    const Result results[] = {first.get(), second.get()};
    const std::string after_two = kestrum_testing::read_file(runs);
    // Not remembered: the next request tries again.
    const Result again = get(dirs, slow).get();
    const std::string after_three = kestrum_testing::read_file(runs);
    const bool late =
        !answered_first || after_two.empty() || after_three.size() < after_two.size() + 4;
    if (late && limit < 30s) continue;
    EXPECT_TRUE(fast_result);
    EXPECT_TRUE(answered_first) << "the fast compiler waited for the slow one";
    for (const Result& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "system include discovery timed out for " + slow);
    }
    EXPECT_EQ(after_two, "run\n");
    EXPECT_FALSE(again);
    EXPECT_EQ(after_three, "run\nrun\n");
    break;
  }
}

} // namespace
} // namespace kestrum_daemon::toolchain
