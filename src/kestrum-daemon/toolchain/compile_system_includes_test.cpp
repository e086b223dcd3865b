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
  SystemIncludeDirs dirs(std::chrono::milliseconds(1500));
  const std::string runs = dir_.file("slow-runs");
  const std::string slow = script(dir_, "slow", "echo run >> " + runs + "; exec sleep 60");
  const std::string fast = script(dir_, "fast", kListing);
  auto first = get(dirs, slow);
  auto second = get(dirs, slow);
  // Answered while the slow discovery still runs.
  auto other = get(dirs, fast);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (auto* f : {&first, &second}) {
    Result r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "system include discovery timed out for " + slow);
  }
  EXPECT_EQ(kestrum_testing::read_file(runs), "run\n");
  // Not remembered: the next request tries again.
  EXPECT_FALSE(get(dirs, slow).get());
  EXPECT_EQ(kestrum_testing::read_file(runs), "run\nrun\n");
}

} // namespace
} // namespace kestrum_daemon::toolchain
