// Option spellings that make the real compiler read a file without naming it: the file must be
// listed, or an edit of it leaves the key and the fast paths unchanged.
#include "kestrum-daemon/toolchain/option_inputs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_compiler::CompilerFamily;
using kestrum_core::NormalizedPath;

TEST(OptionInputsBreak, BareInstrUseReadsDefaultProfdata) {
  auto no_dir = [](const NormalizedPath&) { return false; };
  for (auto family : {CompilerFamily::Clang, CompilerFamily::Gcc}) {
    const std::vector<std::string> args = {"-c", "a.c", "-fprofile-instr-use"};
    const auto files = option_input_files(args, "/w", NormalizedPath("/w/out/x.o"), family, no_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], NormalizedPath("/w/default.profdata"));
  }
  // The real clang reads that file: without it the compile fails.
  auto clang = platform::resolve_program("clang", std::nullopt, std::nullopt);
  if (!clang) GTEST_SKIP() << "clang not installed";
  kestrum_testing::TempDir dir{"kestrum-instr-break"};
  kestrum_testing::write_file(dir.path() / "a.c", "int a(void) { return 1; }\n");
  platform::ProcessSpec spec;
  spec.program = *clang;
  spec.args = {"-c", "a.c", "-o", "a.o", "-fprofile-instr-use"};
  spec.cwd = dir.path().native();
  auto done = platform::run_process(spec);
  ASSERT_TRUE(done);
  EXPECT_NE(done->exit_code, 0);
  EXPECT_NE(done->stderr_bytes.find("default.profdata"), std::string::npos);
}

} // namespace
} // namespace kestrum_daemon::toolchain
