/*
 * Pins the exact bytes behind the context keys and the environment selection that feeds them. The
 * layout tests write the expected key input out by hand, hash it in one piece and compare the
 * digest with context_key(), so a moved section, a lost separator or a missing label fails. The
 * relation tests change one input at a time and check whether two keys agree or differ, which
 * tells what belongs to a compile's identity and what does not. Stored keys depend on these bytes,
 * so a deliberate layout change means editing the expected strings here as well.
 */
#include "kestrum-depgraph/context.hpp"

#include <gtest/gtest.h>

#include <blake3.h>

namespace kestrum_depgraph::context {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_hash::ContentHash;
using namespace std::string_literals;

// The reference digest: the C library fed one contiguous byte string, independent of the
// incremental feeding under test.
ContentHash blake3_of(const std::string& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ContentHash out;
  // BLAKE3 writes as many output bytes as asked for, so the size of `out.bytes` sets the digest
  // length; the layout tests append such hashes as 32 bytes.
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

// A recognisable hash with bytes 0, 7, 14 and so on up to 217 at index 31. The values do not wrap
// and all differ, so reordered or truncated hash bytes change the key. Byte 0 is zero, so code
// that treats the hash as a C string would feed nothing of it.
ContentHash sample_hash() {
  ContentHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return h;
}

TEST(CompileContextKey, EmptyContextHashesLabelsOnly) {
  CompileContext c;
  c.source_file = NormalizedPath("/w/a.c");
  // The `s` suffix applies to the joined literals and keeps the embedded NULs; a plain char
  // pointer would end at the first one, after the tag. An empty value still has its closing NUL,
  // hence the two zero bytes after "cwd", "written" and "driver", while the absent compiler and
  // assembler hashes leave no label at all.
  const std::string expected = "kestrum-context-key-v2\0cwd\0\0"s
                               "/w/a.c\0"s
                               "iquote\0user\0system\0after\0defines\0flags\0"s
                               "force-include\0unknown\0"s
                               "written\0\0iquote\0user\0system\0after\0force-include\0"s
                               "driver\0\0env\0"s;
  EXPECT_EQ(c.context_key(), blake3_of(expected));

  // The tag is 22 characters and its NUL.
  EXPECT_EQ(expected.find("cwd"), 23u);
}

// Gives the labelled sections distinct contents, so that two sections swapped or fed under the
// wrong label cannot yield the same digest.
TEST(CompileContextKey, FullContextHashesEverySectionInOrder) {
  CompileContext c;
  // The "./" goes in the normal form, so the key holds "/w/src/main.c" here, while the written
  // section further on still holds "src/./main.c".
  c.source_file = NormalizedPath("/w/src/./main.c");
  c.iquote = {"/w/q"};
  c.user = {"/w/inc", "/abs/inc"};
  c.system = {"/usr/include"};
  c.after = {"/late"};
  c.defines = {"A", "B=2"};
  c.flags = {"-O2", "-std=c11"};
  c.force_includes = {"/w/pre.h"};
  c.unknown_flags = {"-arch", "arm64"};
  // Members are filled by position: the source, then the iquote, user, system, after and
  // force-include lists. Reordering the fields of `WrittenPaths` would put these operands under
  // other labels.
  c.written = {"src/./main.c", {"q"}, {"inc", "/abs/inc"}, {"/usr/include"}, {"/late"}, {"pre.h"}};
  c.working_dir = "/w";
  c.compiler_hash = sample_hash();
  ContentHash as = sample_hash();
  // Byte 31 is 217 (0xD9) in the sample, so this makes the assembler hash differ from the compiler
  // hash; with equal hashes, a mix-up of the two would go unnoticed.
  as.bytes[31] = 0xAA;
  c.assembler_hash = as;
  c.driver_name = "clang++";
  c.env = {{"CPATH", "/x"}, {"SOURCE_DATE_EPOCH", "1"}};

  std::string expected = "kestrum-context-key-v2\0cwd\0/w\0/w/src/main.c\0"s
                         "iquote\0/w/q\0"s
                         "user\0/w/inc\0/abs/inc\0"s
                         "system\0/usr/include\0"s
                         "after\0/late\0"s
                         "defines\0A\0B=2\0"s
                         "flags\0-O2\0-std=c11\0"s
                         "force-include\0/w/pre.h\0"s
                         "unknown\0-arch\0arm64\0"s
                         "written\0src/./main.c\0iquote\0q\0user\0inc\0/abs/inc\0"s
                         "system\0/usr/include\0after\0/late\0force-include\0pre.h\0"s
                         "compiler\0"s;
  // The length must be explicit because the hash starts with a zero byte, at which a C-string
  // append would stop.
  expected.append(reinterpret_cast<const char*>(sample_hash().bytes.data()), 32);
  // The leading NUL closes the compiler section. The literal needs its `s` suffix, since as a char
  // pointer it would be an empty string and append nothing.
  expected += "\0assembler\0"s;
  expected.append(reinterpret_cast<const char*>(as.bytes.data()), 32);
  expected += "\0driver\0clang++\0env\0CPATH=/x\0SOURCE_DATE_EPOCH=1\0"s;
  EXPECT_EQ(c.context_key(), blake3_of(expected));
}

// Both spellings reduce to "/w/src/a.c", and the written paths stay empty in both contexts, so the
// keys agree. Definitions are compared as text: "X=1" and "X=01" stay apart although their numbers
// are equal.
TEST(CompileContextKey, PathsUseTheirKeyFormStringsAreExact) {
  CompileContext a;
  a.source_file = NormalizedPath("/w/src/./a.c");
  CompileContext b;
  b.source_file = NormalizedPath("/w/x/../src/a.c");
  EXPECT_EQ(a.context_key(), b.context_key());

  a.defines = {"X=1"};
  b.defines = {"X=01"};
  EXPECT_NE(a.context_key(), b.context_key());
}

TEST(CompileContextKey, DefinitionsCommuteOptionsAndIncludeDirectoriesDoNot) {
  // from_parsed_args takes its argument by value, so it works on a copy and sorting the
  // definitions leaves the caller's `p1` and `p2` as they were for the later comparisons.
  const auto key = [](const args::ParsedArgs& p) {
    return CompileContext::from_parsed_args(p, "/w").context_key();
  };
  args::ParsedArgs p1;
  p1.user = {"/a", "/b"};
  p1.defines = {"Y", "X"};
  p1.flags = {"-O0", "-O2"};
  p1.unknown_flags = {"-q", "-p"};
  args::ParsedArgs p2 = p1;
  p2.defines = {"X", "Y"};
  EXPECT_EQ(key(p1), key(p2));
  // Looks at the field itself, which shows that the keys agree because the definitions are sorted
  // while the context is built.
  EXPECT_EQ(CompileContext::from_parsed_args(p1, "/w").defines,
            (std::vector<std::string>{"X", "Y"}));

  // Each lambda has a type of its own; without captures they convert to one function pointer type,
  // which lets them share a list.
  for (auto change : std::initializer_list<void (*)(args::ParsedArgs&)>{
           [](args::ParsedArgs& p) {
             p.user = {"/b", "/a"};
           },
           [](args::ParsedArgs& p) {
             p.flags = {"-O2", "-O0"};
           },
           [](args::ParsedArgs& p) {
             p.unknown_flags = {"-p", "-q"};
           },
       }) {
    // A fresh copy for each round keeps the changes from adding up. `p2` has the same key as `p1`,
    // so a difference from `p1` comes from the one list changed in this round.
    args::ParsedArgs p3 = p2;
    change(p3);
    EXPECT_NE(key(p1), key(p3));
  }
  // The same arguments with another working directory give another key, even though the include
  // paths here are absolute.
  EXPECT_NE(key(p1), CompileContext::from_parsed_args(p1, "/v").context_key());
}

TEST(CompileContextKey, FromParsedArgsDropsDependencyOutputSettings) {
  args::ParsedArgs p;
  p.source_file = "/w/a.c";
  p.depfile = NormalizedPath("/w/a.d");
  p.deps_requested = true;
  args::ParsedArgs q;
  q.source_file = "/w/a.c";
  // The defaulted equality compares all fields, so a dependency-output setting carried into the
  // context would show here even if the key ignored it.
  const CompileContext c = CompileContext::from_parsed_args(p, "/w");
  EXPECT_EQ(c, CompileContext::from_parsed_args(q, "/w"));
  // from_parsed_args leaves the compiler hash and the environment unset; whoever builds a context
  // must fill them in before taking its key.
  EXPECT_FALSE(c.compiler_hash.has_value());
  EXPECT_TRUE(c.env.empty());
}

TEST(CompileContextKey, CompilerIdentityAndEnvironmentSeparateKeys) {
  CompileContext base;
  base.source_file = "/w/a.c";
  CompileContext gcc = base;
  gcc.compiler_hash = sample_hash();
  CompileContext gxx = base;
  ContentHash other = sample_hash();
  // Flips the lowest bit of byte 0, from 0 to 1: the smallest possible difference between two
  // compiler hashes must already separate the keys.
  other.bytes[0] ^= 1;
  gxx.compiler_hash = other;
  EXPECT_NE(base.context_key(), gcc.context_key());
  EXPECT_NE(gcc.context_key(), gxx.context_key());

  CompileContext with_cpath = base;
  with_cpath.env = {{"CPATH", "/opt/inc"}};
  EXPECT_NE(base.context_key(), with_cpath.context_key());

  // The driver's name and the assembler's identity are fields of their own.
  CompileContext clang = gcc;
  // Both copies start from `gcc` and share its compiler hash, so the driver name alone has to tell
  // them apart.
  clang.driver_name = "clang";
  CompileContext clangxx = gcc;
  clangxx.driver_name = "clang++";
  EXPECT_NE(clang.context_key(), clangxx.context_key());
  CompileContext other_as = clang;
  other_as.assembler_hash = other;
  EXPECT_NE(clang.context_key(), other_as.context_key());
}

TEST(SelectCompileEnv, KeepsCompileVariablesLastValueSortedByName) {
  // Covers the selection rules together: CPATH appears twice and its last value "/b" wins, the
  // lower-case "cpath" is dropped because names are case-sensitive, the empty SDKROOT is kept, and
  // PATH and HOME are left out.
  const EnvList client = {{"PATH", "/bin"},
                          {"CCC_OVERRIDE_OPTIONS", "+-O0"},
                          {"LANG", "C"},
                          {"SOURCE_DATE_EPOCH", "1"},
                          {"CPATH", "/a"},
                          {"HOME", "/h"},
                          {"CPATH", "/b"},
                          {"SDKROOT", ""},
                          {"CPLUS_INCLUDE_PATH", "/c"},
                          {"C_INCLUDE_PATH", "/d"},
                          {"OBJC_INCLUDE_PATH", "/e"},
                          {"OBJCPLUS_INCLUDE_PATH", "/f"},
                          {"GCC_EXEC_PREFIX", "/g"},
                          {"COMPILER_PATH", "/p"},
                          {"MACOSX_DEPLOYMENT_TARGET", "13.0"},
                          {"cpath", "/lower"}};
  // Names sort by byte value, where "P" (0x50) comes before "_" (0x5F): CPLUS_INCLUDE_PATH
  // therefore precedes C_INCLUDE_PATH, and OBJCPLUS_INCLUDE_PATH precedes OBJC_INCLUDE_PATH.
  const EnvList want = {{"CCC_OVERRIDE_OPTIONS", "+-O0"},
                        {"COMPILER_PATH", "/p"},
                        {"CPATH", "/b"},
                        {"CPLUS_INCLUDE_PATH", "/c"},
                        {"C_INCLUDE_PATH", "/d"},
                        {"GCC_EXEC_PREFIX", "/g"},
                        {"LANG", "C"},
                        {"MACOSX_DEPLOYMENT_TARGET", "13.0"},
                        {"OBJCPLUS_INCLUDE_PATH", "/f"},
                        {"OBJC_INCLUDE_PATH", "/e"},
                        {"SDKROOT", ""},
                        {"SOURCE_DATE_EPOCH", "1"}};
  EXPECT_EQ(select_compile_env(client, kestrum_compiler::CompilerFamily::Gcc), want);
  EXPECT_TRUE(select_compile_env({}, kestrum_compiler::CompilerFamily::Gcc).empty());
}

// Each variable is kept for the compilers that read it, and only for them: one no compiler reads
// splits no key.
TEST(SelectCompileEnv, KeepsWhatTheLinesCompilerReads) {
  using kestrum_compiler::CompilerFamily;
  struct Case {
    std::string name;
    // Whether the variable is expected to survive selection for the Gcc, Clang and Msvc families,
    // in that order.
    bool gcc, clang, cl;
  };
  const std::vector<Case> cases = {
      {"LD_PRELOAD", true, true, true},
      {"LD_LIBRARY_PATH", true, true, true},
      {"GCC_URLS", true, true, true},
      {"TERM_URLS", true, false, false},
      {"GCC_COMPARE_DEBUG", true, false, false},
      {"GCC_EXTRA_DIAGNOSTIC_OUTPUT", true, false, false},
      {"COLLECT_AS_OPTIONS", true, false, false},
      {"LLVM_OVERRIDE_PRODUCER", false, true, true},
      {"RC_DEBUG_OPTIONS", false, true, true},
      {"TMPDIR", false, false, false},
      {"COLUMNS", false, false, false},
      {"TERM", false, false, false},
      {"KESTRUM_NOBODY_READS", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH rides along as a variable that selection drops for all three families, so a filter that
    // lets everything through fails even in the rows that expect the name to be kept.
    const EnvList client = {{c.name, "v"}, {"PATH", "/bin"}};
    const EnvList kept = {{c.name, "v"}};
    EXPECT_EQ(select_compile_env(client, CompilerFamily::Gcc), c.gcc ? kept : EnvList{});
    EXPECT_EQ(select_compile_env(client, CompilerFamily::Clang), c.clang ? kept : EnvList{});
    EXPECT_EQ(select_compile_env(client, CompilerFamily::Msvc), c.cl ? kept : EnvList{});
    // The request fingerprint holds every variable some compiler reads.
    EXPECT_EQ(is_compile_env_name(c.name), c.gcc || c.clang || c.cl);
  }
}

TEST(SelectCompileEnv, WholeEnvKeepsEveryNameOnceWithItsLastValue) {
  // B is given as "1" and then "3" and comes out once with "3"; C has an empty value and must
  // still be listed, since set-but-empty is not the same as unset.
  const EnvList client = {{"B", "1"}, {"A", "2"}, {"B", "3"}, {"C", ""}};
  const EnvList want = {{"A", "2"}, {"B", "3"}, {"C", ""}};
  EXPECT_EQ(whole_env(client), want);
}

TEST(SelectRustcEnv, KeepsCargoVariablesAndReproducibilitySwitches) {
  const EnvList client = {
      {"CARGO_PKG_NAME", "a"},    {"CARGO_INCREMENTAL", "1"}, {"CARGO_MAKEFLAGS", "-j4"},
      {"PATH", "/bin"},           {"CARGO", "/bin/cargo"},    {"RUSTC_BOOTSTRAP", "1"},
      {"SOURCE_DATE_EPOCH", "9"}, {"CARGO_CFG_X", "2"},       {"CARGO_CFG_X", "1"}};
  // Unlike select_compile_env, this selection keeps both CARGO_CFG_X entries and orders them by
  // value, so "2", "1" becomes "1", "2". Plain CARGO is dropped because it lacks the underscore of
  // the CARGO_ prefix.
  const EnvList want = {{"CARGO_CFG_X", "1"},
                        {"CARGO_CFG_X", "2"},
                        {"CARGO_PKG_NAME", "a"},
                        {"RUSTC_BOOTSTRAP", "1"},
                        {"SOURCE_DATE_EPOCH", "9"}};
  EXPECT_EQ(select_rustc_env(client), want);
}

// Crate types, emit kinds and externs are deliberately out of order here and sorted in
// rustc_body(), so the layout tests also check the sorting. Changing a value here means changing
// the matching bytes there.
rustc_args::RustcArgs sample_rustc_args() {
  rustc_args::RustcArgs a;
  a.crate_root = "/w/src/lib.rs";
  a.crate_types = {"rlib", "lib"};
  a.emit = {"link", "dep-info"};
  a.cfg = {"feature=\"x\""};
  a.check_cfg = {"cfg(test)"};
  a.codegen = {"metadata=abc", "opt-level=3"};
  a.externs = {{"zed", "/l/libzed.rlib"}, {"core", "/l/libcore.rlib"}};
  a.lints = {"-A warnings"};
  a.unknown = {"-Z unstable-options"};
  a.remap = {"/w=/src"};
  a.crate_name = "foo";
  a.edition = "2021";
  a.target = "x86_64-unknown-linux-gnu";
  a.cap_lints = "allow";
  // Has no counterpart in rustc_body(): the output directory must leave no trace in the key.
  a.out_dir = NormalizedPath("/w/target");
  a.extra_filename = "-0123abcd";
  // The key gets the file name alone, "libfoo-0123abcd.rlib", without "target/".
  a.output = "target/libfoo-0123abcd.rlib";
  a.crate_root_written = "src/lib.rs";
  return a;
}

// After the compiler section: the driver, the working directory and the crate root.
std::string rustc_body() {
  // A label and the digits after it are separate literals on purpose. Written as one, "\0"
  // followed by "2" would be read as the single octal escape "\02", and the NUL and the count
  // would both be lost. Escapes are resolved before adjacent literals are joined, so the split
  // keeps them apart. The number after a list's label is its entry count, as in "2", "lib",
  // "rlib".
  return "driver\0\0cwd\0/w\0/w/src/lib.rs\0crate-root-written\0src/lib.rs\0"s
         "crate-name\0foo\0"s
         "crate-types\0"
         "2\0lib\0rlib\0"s
         "edition\0"
         "2021\0"s
         "emit\0"
         "2\0dep-info\0link\0"s
         "cfg\0"
         "1\0feature=\"x\"\0"s
         "check-cfg\0"
         "1\0cfg(test)\0"s
         "codegen\0"
         "2\0metadata=abc\0opt-level=3\0"s
         "target\0x86_64-unknown-linux-gnu\0"s
         "cap-lints\0allow\0"s
         "externs\0"
         "2\0core=/l/libcore.rlib\0zed=/l/libzed.rlib\0"s
         "lints\0"
         "1\0-A warnings\0"s
         "unknown\0"
         "1\0-Z unstable-options\0"s
         "remap\0"
         "1\0/w=/src\0"s
         "env\0"
         "1\0CARGO_PKG_NAME=a\0"s
         "extra-filename\0-0123abcd\0"s
         "output\0libfoo-0123abcd.rlib\0"s;
}

TEST(RustcContextKey, WithoutCompilerHash) {
  // PATH is filtered out, which leaves one variable and matches the count of 1 after "env" in
  // rustc_body().
  const EnvList env = {{"PATH", "/bin"}, {"CARGO_PKG_NAME", "a"}};
  const auto c =
      RustcCompileContext::from_parsed_args(sample_rustc_args(), env, std::nullopt, "/w");
  // With no compiler hash the whole section is gone, label included, and "driver" follows the tag
  // directly.
  EXPECT_EQ(c.context_key(), blake3_of("kestrum-rustc-context-key-v5\0"s + rustc_body()));
}

TEST(RustcContextKey, WithCompilerHash) {
  const EnvList env = {{"CARGO_PKG_NAME", "a"}};
  const auto c =
      RustcCompileContext::from_parsed_args(sample_rustc_args(), env, sample_hash(), "/w");
  std::string expected = "kestrum-rustc-context-key-v5\0compiler\0"s;
  expected.append(reinterpret_cast<const char*>(sample_hash().bytes.data()), 32);
  // The single NUL ends the hash bytes; the remaining layout is the same as without a compiler
  // hash.
  expected += "\0"s + rustc_body();
  // The compiler section is 9 + 32 + 1 bytes after the 29-byte tag.
  EXPECT_EQ(expected.size(), 29u + 42u + rustc_body().size());
  EXPECT_EQ(c.context_key(), blake3_of(expected));
}

TEST(RustcContextKey, MinimalContextHasEveryListLabel) {
  // Sets nothing but the crate root: lists still give their label and a count of 0, whereas absent
  // optional values such as the edition or target give nothing.
  rustc_args::RustcArgs a;
  a.crate_root = "/w/main.rs";
  const auto c = RustcCompileContext::from_parsed_args(a, {}, std::nullopt, "/w");
  EXPECT_EQ(c.context_key(),
            blake3_of("kestrum-rustc-context-key-v5\0driver\0\0cwd\0/w\0/w/main.rs\0"
                      "crate-root-written\0\0crate-types\0"
                      "0\0emit\0"
                      "0\0cfg\0"
                      "0\0"
                      "check-cfg\0"
                      "0\0codegen\0"
                      "0\0externs\0"
                      "0\0lints\0"
                      "0\0"
                      "unknown\0"
                      "0\0remap\0"
                      "0\0env\0"
                      "0\0"s));
}

TEST(RustcContextKey, ExternOrderDoesNotMatterMetadataAndExtraFilenameDo) {
  auto a = sample_rustc_args();
  auto b = a;
  // Swapping the externs must have no effect, because they are sorted by name and then path when
  // the context is built.
  std::swap(b.externs[0], b.externs[1]);
  const auto key = [](const rustc_args::RustcArgs& r) {
    return RustcCompileContext::from_parsed_args(r, {}, std::nullopt, "/w").context_key();
  };
  EXPECT_EQ(key(a), key(b));

  // A later codegen option or lint level wins: order is kept.
  b = a;
  b.codegen = {"opt-level=3", "metadata=abc"};
  EXPECT_NE(key(a), key(b));
  // The -o name names the rlib's members; its directory does not matter.
  b = a;
  b.output = "elsewhere/libfoo-0123abcd.rlib";
  EXPECT_EQ(key(a), key(b));
  b.output = "target/libbar.rlib";
  EXPECT_NE(key(a), key(b));
  b = a;
  // Names the same file as before, so the normalised crate root is unchanged and the difference
  // comes from the written form.
  b.crate_root_written = "./src/lib.rs";
  EXPECT_NE(key(a), key(b));
  EXPECT_NE(key(a), RustcCompileContext::from_parsed_args(a, {}, std::nullopt, "/v").context_key());

  b = a;
  b.codegen = {"metadata=def", "opt-level=3"};
  EXPECT_NE(key(a), key(b));
  b = a;
  b.extra_filename = "-ffff";
  EXPECT_NE(key(a), key(b));
  // A missing extra-filename must differ from a given one: its label and value both leave the key.
  b.extra_filename.reset();
  EXPECT_NE(key(a), key(b));
  // The output directory names no output content.
  b = a;
  b.out_dir = NormalizedPath("/elsewhere");
  EXPECT_EQ(key(a), key(b));
}

TEST(RustcContextKey, ExternPathKeepsItsBytes) {
  const auto context = [](std::string path) {
    rustc_args::RustcArgs a;
    a.externs = {{"x", NormalizedPath(path)}};
    return RustcCompileContext::from_parsed_args(a, {}, std::nullopt, "/w");
  };
  // 0xFF never occurs in valid UTF-8, so this path survives only if its bytes are carried
  // unchanged. The hex escape ends at the dot, which is not a hex digit.
  const auto ff = context("/l/\xFF.rlib");
  // ASSERT leaves the test on failure, so the next line does not index an empty vector.
  ASSERT_EQ(ff.externs.size(), 1u);
  EXPECT_EQ(ff.externs[0].path, "/l/\xFF.rlib");
  // Neither the other ill-formed name nor the one its display form spells is the same crate.
  EXPECT_NE(ff.context_key(), context("/l/\xFE.rlib").context_key());
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. A key made from a lossy text
  // conversion would take both paths for the same crate.
  EXPECT_NE(ff.context_key(), context("/l/\xEF\xBF\xBD.rlib").context_key());
}

} // namespace
} // namespace kestrum_depgraph::context
