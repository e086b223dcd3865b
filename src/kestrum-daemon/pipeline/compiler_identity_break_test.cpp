// The assembler a driver runs, seen where the real gcc looks for it: an `as` that appears in a
// directory the driver searches before the one it used must give another identity, both to the
// full check (another assembler hash) and to the fast paths (a recorded tool changed), even
// after the first answer was cached. Skipped without gcc.
#include "kestrum-daemon/pipeline/compiler_identity.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using kestrum_depgraph::context::EnvList;

TEST(CompilerIdentityBreak, AssemblerAppearingInADriverSearchDirectory) {
  auto gcc = platform::resolve_program("gcc", std::nullopt, std::nullopt);
  if (!gcc) GTEST_SKIP() << "gcc not installed";
  const char* sys_path = std::getenv("PATH");
  const std::string path = sys_path ? sys_path : "/usr/bin:/bin";
  kestrum_testing::TempDir dir{"kestrum-as-break"};
  const std::string d = (dir.path() / "tools").native();
  struct Case {
    const char* what;
    EnvList env;
  };
  // gcc searches -B, then GCC_EXEC_PREFIX, then COMPILER_PATH before PATH.
  const std::vector<Case> cases = {
      {"COMPILER_PATH", {{"PATH", path}, {"COMPILER_PATH", "/nonexistent:" + d}}},
      {"GCC_EXEC_PREFIX", {{"PATH", path}, {"GCC_EXEC_PREFIX", d + "/"}}},
  };
  const std::vector<std::string> args = {"-c", "a.c", "-o", "a.o"};
  const NormalizedPath driver("gcc");
  const NormalizedPath resolved(*gcc);
  for (const auto& c : cases) {
    fs::remove_all(d);
    fs::create_directories(d);
    kestrum_fscache::MetadataCache metadata;
    ToolIdentities ids;
    const CompilerIdentity before = compiler_identity(metadata, ids, driver, resolved, args,
                                                      dir.path().native(), c.env, Assembler::Probe);
    ASSERT_TRUE(before.assembler_hash) << c.what;
    kestrum_testing::write_file(fs::path(d) / "as", "#!/bin/sh\nexec /usr/bin/as \"$@\" # new\n");
    ::chmod((fs::path(d) / "as").c_str(), 0755);
    EXPECT_FALSE(tools_unchanged(before.tools)) << c.what << ": the fast paths see it";
    const CompilerIdentity after = compiler_identity(metadata, ids, driver, resolved, args,
                                                     dir.path().native(), c.env, Assembler::Probe);
    ASSERT_TRUE(after.assembler_hash) << c.what;
    EXPECT_NE(*after.assembler_hash, *before.assembler_hash) << c.what << ": the key sees it";
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
