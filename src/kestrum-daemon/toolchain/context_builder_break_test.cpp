// Environment the real compiler reads that changes its object: two requests that differ only
// there must differ in their context key and in their request fingerprint, or one is answered
// with the other's object. Skipped without gcc.
#include "kestrum-daemon/toolchain/context_builder.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using kestrum_depgraph::context::EnvList;

// gcc and clang write $PWD as the compilation directory of the debug information when it names
// the working directory (here through a symbolic link), whatever the request's cwd spelling.
TEST(ContextBuilderBreak, PwdSpellingEntersKeyAndFingerprint) {
  auto gcc = platform::resolve_program("gcc", std::nullopt, std::nullopt);
  if (!gcc) GTEST_SKIP() << "gcc not installed";
  kestrum_testing::TempDir dir{"kestrum-pwd-break"};
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  kestrum_testing::write_file(real / "a.c", "int a(void) { return 1; }\n");
  const char* sys_path = std::getenv("PATH");
  const std::string path = sys_path ? sys_path : "/usr/bin:/bin";
  const EnvList as_real = {{"PATH", path}, {"PWD", real.native()}};
  const EnvList as_link = {{"PATH", path}, {"PWD", (dir.path() / "link").native()}};
  const std::vector<std::string> args = {"-g", "-c", "a.c", "-o", "a.o"};

  // The fault is real: the objects differ.
  auto object = [&](const EnvList& env, const char* out) {
    platform::ProcessSpec spec;
    spec.program = *gcc;
    spec.args = {"-g", "-c", "a.c", "-o", out};
    spec.cwd = real.native();
    spec.env = platform::EnvPairs(env.begin(), env.end());
    auto done = platform::run_process(spec);
    EXPECT_TRUE(done && done->exit_code == 0);
    return kestrum_testing::read_file(real / out);
  };
  ASSERT_NE(object(as_real, "r.o"), object(as_link, "l.o"));

  kestrum_fscache::CacheSystem cache;
  ToolIdentities ids;
  auto key = [&](const EnvList& env) {
    auto parsed = kestrum_compiler::parse_invocation("gcc", args);
    EXPECT_TRUE(parsed.has_value());
    const auto& unit = std::get<kestrum_compiler::Single>(*parsed).unit;
    BuiltContext b = build_compile_context(cache, ids, unit, real.native(), env);
    return std::get<CBuilt>(b.value).context.context_key();
  };
  EXPECT_NE(key(as_real), key(as_link)) << "context key";
  EXPECT_NE(request_fingerprint("gcc", args, real.native(), as_real),
            request_fingerprint("gcc", args, real.native(), as_link))
      << "request fingerprint";
}

} // namespace
} // namespace kestrum_daemon::toolchain
