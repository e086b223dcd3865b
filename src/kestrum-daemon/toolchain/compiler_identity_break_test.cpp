// The assembler a driver runs, seen where the real gcc looks for it: an `as` that appears in a
// directory the driver searches before the one it used must give another identity, both to the
// full check (another assembler hash) and to the fast paths (a recorded tool changed), even
// after the first answer was cached. Skipped without gcc.
#include "kestrum-daemon/toolchain/compiler_identity.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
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
  auto ask = [&](const char* option) {
    auto run = platform::run_process(
        platform::ProcessSpec{*gcc, {option}, std::nullopt, {}, std::nullopt, {}, {}});
    std::string out = run ? run->stdout_bytes : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string machine = ask("-dumpmachine"), version = ask("-dumpversion");
  struct Case {
    const char* what;
    EnvList env;
    std::vector<std::string> extra_args;
    std::string file; // under d
  };
  // gcc searches -B, then GCC_EXEC_PREFIX, then COMPILER_PATH before PATH; in each it tries
  // <machine>/<version>/, then <machine>/, then the directory itself, and in each of those
  // "<machine>-as" before "as" (strace of the real gcc 12).
  const std::vector<Case> cases = {
      {"COMPILER_PATH", {{"PATH", path}, {"COMPILER_PATH", "/nonexistent:" + d}}, {}, "as"},
      {"GCC_EXEC_PREFIX", {{"PATH", path}, {"GCC_EXEC_PREFIX", d + "/"}}, {}, "as"},
      {"-B, machine and version",
       {{"PATH", path}},
       {"-B" + d + "/"},
       machine + "/" + version + "/as"},
      {"-B, machine", {{"PATH", path}}, {"-B" + d + "/"}, machine + "/as"},
      {"-B, target-prefixed name", {{"PATH", path}}, {"-B" + d + "/"}, machine + "-as"},
  };
  const NormalizedPath driver("gcc");
  const NormalizedPath resolved(*gcc);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-c", "a.c", "-o", "a.o"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    fs::remove_all(d);
    fs::create_directories(d);
    kestrum_fscache::MetadataCache metadata;
    ToolIdentities ids;
    const CompilerIdentity before = compiler_identity(metadata, ids, driver, resolved, args,
                                                      dir.path().native(), c.env, Assembler::Probe);
    ASSERT_TRUE(before.assembler_hash) << c.what;
    const fs::path file = fs::path(d) / c.file;
    fs::create_directories(file.parent_path());
    kestrum_testing::write_file(file, "#!/bin/sh\nexec /usr/bin/as \"$@\" # new\n");
    ::chmod(file.c_str(), 0755);
    EXPECT_FALSE(pipeline::tools_unchanged(before.tools)) << c.what << ": the fast paths see it";
    const CompilerIdentity after = compiler_identity(metadata, ids, driver, resolved, args,
                                                     dir.path().native(), c.env, Assembler::Probe);
    ASSERT_TRUE(after.assembler_hash) << c.what;
    EXPECT_NE(*after.assembler_hash, *before.assembler_hash) << c.what << ": the key sees it";
    // The driver itself runs the new one.
    std::vector<std::string> ask_args = c.extra_args;
    ask_args.emplace_back("-print-prog-name=as");
    auto printed =
        platform::run_process(platform::ProcessSpec{*gcc,
                                                    ask_args,
                                                    dir.path().native(),
                                                    platform::EnvPairs(c.env.begin(), c.env.end()),
                                                    std::nullopt,
                                                    {},
                                                    {}});
    ASSERT_TRUE(printed);
    EXPECT_NE(printed->stdout_bytes.find(c.file), std::string::npos) << c.what;
  }
}

} // namespace
} // namespace kestrum_daemon::toolchain
