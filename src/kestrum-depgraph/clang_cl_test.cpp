// A line driven as clang-cl is classified as an MSVC line, and the MSVC parser then reads it:
// pairs of real clang-cl compiles whose objects differ get different context keys, and a pair
// that compiles alike shares one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/test_support.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/msvc_args.hpp"

namespace kestrum_depgraph {
namespace {

using kestrum_compiler::CompilerFamily;
using kestrum_compiler::testing::words;

// The key of the line as the compile path builds it: the unit's family picks the parser.
std::optional<kestrum_hash::ContentHash> key_of(const std::string& compiler,
                                                const std::string& line, const std::string& dir) {
  const auto args = words(line);
  const auto parsed = kestrum_compiler::parse_invocation(compiler, args);
  if (!parsed || !std::holds_alternative<kestrum_compiler::Single>(*parsed)) return std::nullopt;
  const CompilerFamily family = std::get<kestrum_compiler::Single>(*parsed).unit.family;
  EXPECT_EQ(family, CompilerFamily::Msvc) << line;
  return context::CompileContext::from_parsed_args(msvc_args::parse_msvc_args(args, dir), dir)
      .context_key();
}

// The object the line writes (x.obj), taken away after reading.
std::optional<std::string> compiled(const std::string& compiler, const std::string& line,
                                    const kestrum_compiler::testing::TempDir& dir) {
  const auto run = kestrum_compiler::run_probe(compiler, words(line), dir.path().string(), nullptr);
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string bytes;
  {
    std::ifstream in(dir.path() / "x.obj", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(dir.path() / "x.obj");
  return bytes;
}

TEST(ClangClLines, KeysFollowWhatClangClCompiles) {
  struct Pair {
    const char* compiler;
    const char* a;
    const char* b;
    bool same_object;
  };
  // "/Brepro" keeps the time of the run out of the object. Both lines write x.obj.
  const Pair pairs[] = {
      {"clang-cl-14", "/Brepro -c /I a /I b /DV=1 x.c", "/Brepro -c /I b /I a /DV=1 x.c", false},
      {"clang-cl-14", "/Brepro -c /Ia /DV=1 x.c", "/Brepro -c /Ia /DV=2 x.c", false},
      {"clang", "--driver-mode=cl /Brepro -c /I a /DV=1 x.c",
       "--driver-mode=cl /Brepro -c /I b /DV=1 x.c", false},
      // Definitions of distinct macros: their order changes nothing.
      {"clang-cl-14", "/Brepro -c /Ia /DV=1 /DW=2 x.c", "/Brepro -c /Ia /DW=2 /DV=1 x.c", true},
  };
  kestrum_compiler::testing::TempDir dir;
  dir.write("a/h.h", "int v = V;\n");
  dir.write("b/h.h", "int v = V + 1;\n");
  dir.write("x.c", "#include \"h.h\"\n");
  const std::string wd = dir.path().string();
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " | " + p.b);
    const auto key_a = key_of(p.compiler, p.a, wd);
    const auto key_b = key_of(p.compiler, p.b, wd);
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(*key_a == *key_b, p.same_object);
    const auto first = compiled(p.compiler, p.a, dir);
    const auto second = compiled(p.compiler, p.b, dir);
    if (!first || !second) continue; // no clang here
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(*first == *second, p.same_object); // the premise, with the tools installed here
  }
}

} // namespace
} // namespace kestrum_depgraph
