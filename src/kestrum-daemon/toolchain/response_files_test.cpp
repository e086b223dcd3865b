/*
 * Runs the response-file expansion against real files in a temporary directory. `Fixture` keeps
 * one expansion cache and one file-state cache across the calls of a test, so a later call can
 * meet entries left by an earlier one. The tests compare the resulting arguments and error texts,
 * and look into the cache to tell a reused entry from a fresh one.
 */
#include "kestrum-daemon/toolchain/response_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_testing::TempDir;
using Strings = std::vector<std::string>;

// A daemon's view of one build tree: the expansion cache and the file-state cache over the real
// files (counted, and settled at once).
struct Fixture {
  // `files` is built from `env`, so `env` must be declared before it: members are initialised in
  // declaration order and destroyed in reverse.
  TempDir dir;
  kestrum_testing::TestEnv env;
  kestrum_fscache::CacheSystem files{env};
  ResponseFileCache cache;

  std::string root() const { return dir.path().string(); }
  ExpandedArgs expand(const Strings& args, std::string_view cwd = {},
                      Syntax syntax = Syntax::Quoted, ExpansionLimits limits = {}) {
    // An empty `cwd` stands for the tree's root, which lets the case tables leave it out.
    const std::string wd = cwd.empty() ? root() : std::string(cwd);
    return expand_args_cached(cache, files, args, wd, syntax, limits);
  }
  // The arguments cached for `file` as expanded from the tree's root.
  const std::vector<std::string>* cached(std::string_view file,
                                         Syntax syntax = Syntax::Quoted) const {
    // The returned pointer is borrowed from the vector that the cache entry shares. Once that
    // entry is replaced or cleared it may only be compared, not read.
    auto entry = cache.get(ResponseFileKey{dir.file(file), root(), syntax});
    return entry ? entry->args.get() : nullptr;
  }
};

// Writes l0.rsp to l<levels>.rsp. Each file but the last names the next one `fan_out` times, and
// the last holds `leaf`, so expanding l0.rsp reaches the leaf `fan_out`^`levels` times.
void write_chain(const TempDir& dir, int levels, int fan_out, const std::string& leaf) {
  for (int level = 0; level < levels; ++level) {
    std::string text;
    for (int i = 0; i < fan_out; ++i) text += " @l" + std::to_string(level + 1) + ".rsp";
    dir.write("l" + std::to_string(level) + ".rsp", text);
  }
  dir.write("l" + std::to_string(levels) + ".rsp", leaf);
}

TEST(ExpandArgsCached, ExpandsAsTheCompilerReads) {
  Fixture f;
  // "inner.rsp" exists at the root, in sub/ and (written below) in elsewhere/, each with its own
  // define. The define in the result therefore tells which directory a nested name was resolved
  // against.
  const std::map<std::string, std::string> files = {
      {"flags.rsp", "-O2 \"-DNAME=a b\" -c"},
      {"sub/outer.rsp", "-DA @inner.rsp -DC"},
      {"inner.rsp", "-DFROM_CWD"},
      {"sub/inner.rsp", "-DFROM_SUB"},
      {"twice.rsp", "@inner.rsp @inner.rsp"},
      {"rustc.rsp", "--cfg\nfeature=\"x y\"\n@inner.rsp\n"},
  };
  for (const auto& [name, text] : files) f.dir.write(name, text);
  const std::string other_cwd = f.dir.write("elsewhere/inner.rsp", "-DFROM_ELSEWHERE");
  const std::string elsewhere = std::filesystem::path(other_cwd).parent_path().string();

  struct Case {
    const char* name;
    Strings args;
    std::string cwd;
    Syntax syntax;
    Strings expected;
  };
  // In the last case each line is one argument as it stands: the quotes stay, and "@inner.rsp" is
  // passed through instead of being opened.
  const Case cases[] = {
      {"no response file", {"-c", "a.c", "@"}, "", Syntax::Quoted, {"-c", "a.c", "@"}},
      {"plain",
       {"gcc", "@flags.rsp", "a.c"},
       "",
       Syntax::Quoted,
       {"gcc", "-O2", "-DNAME=a b", "-c", "a.c"}},
      {"absolute",
       {"@" + f.dir.file("flags.rsp")},
       elsewhere,
       Syntax::Quoted,
       {"-O2", "-DNAME=a b", "-c"}},
      {"nested against the working directory",
       {"@sub/outer.rsp"},
       "",
       Syntax::Quoted,
       {"-DA", "-DFROM_CWD", "-DC"}},
      {"same file from another directory",
       {"@" + f.dir.file("sub/outer.rsp")},
       elsewhere,
       Syntax::Quoted,
       {"-DA", "-DFROM_ELSEWHERE", "-DC"}},
      {"one file twice side by side",
       {"@twice.rsp"},
       "",
       Syntax::Quoted,
       {"-DFROM_CWD", "-DFROM_CWD"}},
      {"two arguments, one file",
       {"@inner.rsp", "@inner.rsp"},
       "",
       Syntax::Quoted,
       {"-DFROM_CWD", "-DFROM_CWD"}},
      {"rustc reads lines",
       {"@rustc.rsp"},
       "",
       Syntax::LinePerArgument,
       {"--cfg", "feature=\"x y\"", "@inner.rsp"}},
  };
  // The cases share one cache. flags.rsp and sub/outer.rsp are each expanded from two directories,
  // and twice.rsp, inner.rsp and rustc.rsp from one, which makes the seven entries counted below.
  // Nested files get no entry of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = f.expand(c.args, c.cwd, c.syntax);
    EXPECT_EQ(out.args, c.expected);
    EXPECT_TRUE(out.failures.empty()) << out.failures.front();
  }
  // The line without any response file never reached the cache; the others each filled one
  // entry per (file, directory, syntax).
  EXPECT_EQ(f.cache.size(), 7u);
}

TEST(ExpandArgsCached, FailedExpansionPassesTheRawArgument) {
  Fixture f;
  f.dir.write("self.rsp", "-DS @self.rsp");
  f.dir.write("ring1.rsp", "@ring2.rsp");
  f.dir.write("ring2.rsp", "@ring1.rsp");
  f.dir.write("bad.rsp", "-DX=\xFF");
  f.dir.write("gone-nested.rsp", "-DY @missing.rsp");
  // Starting at l0.rsp, the leaf l10.rsp is at depth 10, one too deep. Starting at l1.rsp, as at
  // the end of the test, it is at depth 9.
  write_chain(f.dir, 10, 1, "-DLEAF");
  const std::string root = f.root();
  struct Case {
    std::string arg;
    std::string failure;
  };
  // The error names the file at which the expansion stopped, which may be a nested one, whereas
  // the argument passed on is the top-level one. For ring1.rsp that is ring1.rsp itself, met again
  // through ring2.rsp.
  const Case cases[] = {
      {"@missing.rsp", "failed to read response file '" + root +
                           "/missing.rsp': No such file or directory (os error 2)"},
      {"@gone-nested.rsp", "failed to read response file '" + root +
                               "/missing.rsp': No such file or directory (os error 2)"},
      {"@self.rsp", "circular response file reference: '" + root + "/self.rsp'"},
      {"@ring1.rsp", "circular response file reference: '" + root + "/ring1.rsp'"},
      {"@bad.rsp",
       "failed to read response file '" + root + "/bad.rsp': stream did not contain valid UTF-8"},
      {"@l0.rsp", "response file nesting too deep (max 10): '" + root + "/l10.rsp'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto out = f.expand({"-c", c.arg, "a.c"});
    EXPECT_EQ(out.args, (Strings{"-c", c.arg, "a.c"}));
    EXPECT_EQ(out.failures, Strings{c.failure});
  }
  EXPECT_EQ(f.cache.size(), 0u); // a failure is never cached
  // Depths 0 to 9 expand.
  const auto nine = f.expand({"@l1.rsp"});
  EXPECT_TRUE(nine.failures.empty());
  EXPECT_EQ(nine.args, Strings{"-DLEAF"});
}

TEST(ExpandArgsCached, ReusesUntilAFileItReadChanges) {
  Fixture f;
  f.dir.write("top.rsp", "-DTOP @mid.rsp");
  f.dir.write("mid.rsp", "-DMID=1");
  ASSERT_EQ(f.expand({"@top.rsp"}).args, (Strings{"-DTOP", "-DMID=1"}));
  const auto* first = f.cached("top.rsp");
  ASSERT_NE(first, nullptr);

  // Unchanged files: the entry is reused, and once hashed each check costs a stat, no read.
  ASSERT_EQ(f.expand({"@top.rsp"}).args, (Strings{"-DTOP", "-DMID=1"}));
  // The count is taken after the first reuse, because the fresh expansion hashes the bytes it read
  // directly and only the validity check goes through the file-state cache.
  const auto hashes = f.env.hashes.load();
  ASSERT_EQ(f.expand({"@top.rsp"}).args, (Strings{"-DTOP", "-DMID=1"}));
  EXPECT_EQ(f.env.hashes.load(), hashes);
  EXPECT_EQ(f.cached("top.rsp"), first);

  // Rewritten with the same bytes: still the same expansion.
  f.dir.write("mid.rsp", "-DMID=1");
  ASSERT_EQ(f.expand({"@top.rsp"}).args, (Strings{"-DTOP", "-DMID=1"}));
  EXPECT_EQ(f.cached("top.rsp"), first);

  // A nested file edited: expanded afresh.
  f.dir.write("mid.rsp", "-DMID=22");
  EXPECT_EQ(f.expand({"@top.rsp"}).args, (Strings{"-DTOP", "-DMID=22"}));
  const auto* second = f.cached("top.rsp");
  // The new vector was allocated while the cache still held the old one, so the two addresses
  // cannot coincide.
  EXPECT_NE(second, first);

  // A fresh expansion that fails leaves the entry, but it is not used while the file is gone.
  std::filesystem::remove(f.dir.file("mid.rsp"));
  const auto gone = f.expand({"@top.rsp"});
  EXPECT_EQ(gone.args, Strings{"@top.rsp"});
  EXPECT_EQ(gone.failures.size(), 1u);
  // The entry left behind still holds "-DMID=22", and would be valid again if mid.rsp came back
  // with those bytes.
  EXPECT_EQ(f.cached("top.rsp"), second);
}

TEST(ExpandArgsCached, ReexpandsWhenANestedNameNowLeadsElsewhere) {
  Fixture f;
  f.dir.write("top.rsp", "@link/inner.rsp");
  f.dir.write("a/inner.rsp", "-DA");
  f.dir.write("b/inner.rsp", "-DB");
  std::filesystem::create_directory_symlink(f.dir.file("a"), f.dir.file("link"));
  ASSERT_EQ(f.expand({"@top.rsp"}).args, Strings{"-DA"});
  // Neither inner.rsp changes, only where the link leads. The entry recorded the name
  // ".../link/inner.rsp", whose content hash now differs. Had it recorded the resolved path,
  // a/inner.rsp would still match and "-DA" would be served.
  std::filesystem::remove(f.dir.file("link"));
  std::filesystem::create_directory_symlink(f.dir.file("b"), f.dir.file("link"));
  EXPECT_EQ(f.expand({"@top.rsp"}).args, Strings{"-DB"});
}

TEST(ExpandArgsCached, ExpansionIsBounded) {
  Fixture f;
  const std::string root = f.root();
  // The expected message names the top-level file, even when the limit is passed inside a nested
  // one.
  const auto too_large = [&](std::string_view top, std::size_t args, std::size_t bytes) {
    return fmt::format("response file expansion too large (max {} arguments, {} bytes): '{}/{}'",
                       args, bytes, root, top);
  };
  f.dir.write("four.rsp", "-DA -DB @two.rsp");
  f.dir.write("two.rsp", "-DCC -DDD");
  struct Case {
    const char* name;
    ExpansionLimits limits;
    bool expands;
  };
  // Four arguments of 14 bytes from five tokens: those four and the nested "@two.rsp".
  const Case cases[] = {
      {"at both limits", {5, 14}, true},
      {"one token too many", {4, 14}, false},
      {"one byte too many", {5, 13}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = f.expand({"@four.rsp"}, {}, Syntax::Quoted, c.limits);
    if (c.expands) {
      EXPECT_EQ(out.args, (Strings{"-DA", "-DB", "-DCC", "-DDD"}));
      EXPECT_TRUE(out.failures.empty());
    } else {
      EXPECT_EQ(out.args, Strings{"@four.rsp"});
      EXPECT_EQ(out.failures,
                Strings{too_large("four.rsp", c.limits.max_args, c.limits.max_bytes)});
    }
    // The limits are not part of the cache key, so the entry from the first case would otherwise
    // answer the tighter ones and they would never fail.
    f.cache.clear();
  }

  // The default limits stop a file fanning out four times over ten levels (4^9 leaves of 1000
  // arguments each), and one repeating a 1 MiB argument past 64 MiB.
  TempDir wide;
  std::string leaf;
  for (int i = 0; i < 1000; ++i) leaf += "-DX ";
  // Nine levels keep the leaf at depth 9, within the nesting limit, so it is the size that stops
  // the expansion. 4^9 is 262144 leaves, or about 262 million arguments. At 3 bytes each, a
  // million arguments are reached long before 64 MiB.
  write_chain(wide, 9, 4, leaf);
  const auto fanned = expand_args_cached(f.cache, f.files, Strings{"@l0.rsp"}, wide.path().string(),
                                         Syntax::Quoted);
  EXPECT_EQ(fanned.args, Strings{"@l0.rsp"});
  EXPECT_EQ(fanned.failures,
            Strings{fmt::format("response file expansion too large (max 1000000 arguments, "
                                "67108864 bytes): '{}/l0.rsp'",
                                wide.path().string())});

  f.dir.write("big.rsp", std::string(1 << 20, 'x'));
  std::string many;
  // 65 arguments of 1 MiB pass the 64 MiB limit by one, with far fewer tokens than the argument
  // limit allows.
  for (int i = 0; i < 65; ++i) many += "@big.rsp ";
  f.dir.write("many.rsp", many);
  const auto big = f.expand({"@many.rsp"});
  EXPECT_EQ(big.args, Strings{"@many.rsp"});
  EXPECT_EQ(big.failures, Strings{too_large("many.rsp", 1'000'000, 64u << 20)});
}

} // namespace
} // namespace kestrum_daemon::toolchain
