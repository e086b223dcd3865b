// Contexts built as the compile handler builds them, with the real gcc, g++, clang and rustc:
// whatever makes the real tools write another object gives another key or another verdict.
// Tools that are not installed are skipped.
#include "kestrum-daemon/toolchain/context_builder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
namespace graph = kestrum_depgraph::graph;
using Strings = std::vector<std::string>;
using kestrum_depgraph::context::EnvList;

// A missing tool makes its rows or its test skip, not fail, so a pass on a machine with few
// compilers covers less.
bool installed(const std::string& tool) {
  return static_cast<bool>(platform::resolve_program(tool, std::nullopt, std::nullopt));
}

// getenv returns null when PATH is unset, and a string must not be built from null. The tests that
// hand over an environment of their own put this PATH in it, so that the real tools are still
// found.
std::string system_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// The mode is set because a file without the execute bit cannot be run as a compiler or assembler,
// nor taken as one along PATH.
void write_script(const fs::path& path, const std::string& body) {
  kestrum_testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// One temporary directory serves as the working directory of every request in a test. The cache
// and the tool identities live as long as the test, so a second build meets what the first one
// left there; the tests in which a file appears later depend on that.
class ContextBuilder : public ::testing::Test {
protected:
  kestrum_testing::TempDir dir{"kestrum-ctx"};
  kestrum_fscache::CacheSystem cache;
  ToolIdentities ids;

  // The command lines name these two sources by relative name, so they must lie directly in the
  // directory that build passes as the working directory.
  void SetUp() override {
    kestrum_testing::write_file(dir.path() / "a.c", "int a(void) { return 1; }\n");
    kestrum_testing::write_file(dir.path() / "lib.rs", "pub fn f() {}\n");
  }

  // The arguments must describe one compile: std::get throws if the parse gives another
  // alternative than Single. An absent environment is passed on as absent, not as an empty list.
  BuiltContext build(const std::string& compiler, const Strings& args,
                     const std::optional<EnvList>& env = std::nullopt) {
    auto parsed = kestrum_compiler::parse_invocation(compiler, args);
    EXPECT_TRUE(parsed.has_value()) << compiler;
    const auto& unit = std::get<kestrum_compiler::Single>(*parsed).unit;
    return build_compile_context(cache, ids, unit, dir.path().native(), env);
  }
  // A Rust request keeps its context behind a member of RustcBuilt, a C or C++ one directly in
  // CBuilt; both come down to one hash, so the tests compare keys without regard to the language.
  ContentHash key(const std::string& compiler, const Strings& args,
                  const std::optional<EnvList>& env = std::nullopt) {
    BuiltContext b = build(compiler, args, env);
    if (auto* r = std::get_if<RustcBuilt>(&b.value)) return r->rustc->context_key();
    return std::get<CBuilt>(b.value).context.context_key();
  }
  // The reference points into the given BuiltContext, so that object must outlive it. A caller
  // that passes a temporary has to copy the context in the same statement, as the loop over
  // option-named files does.
  const CompileContext& c_of(const BuiltContext& b) { return std::get<CBuilt>(b.value).context; }
};

// Each pair changes one thing about the tools and must change the key. After that, assemblers are
// made to appear or change between two builds that share the fixture's cache, to show that a
// cached answer does not outlive them.
TEST_F(ContextBuilder, CompilerIdentityEntersTheKey) {
  const Strings line = {"-c", "a.c", "-o", "a.o"};
  fs::create_directories(dir.path() / "asbin");
  // The script hands over to the usual assembler, so only the file found as "as" differs, not what
  // it does.
  write_script(dir.path() / "asbin/as", "exec /usr/bin/as \"$@\"\n");
  const EnvList plain = {{"PATH", system_path()}};
  const EnvList as_first = {{"PATH", (dir.path() / "asbin").native() + ":" + system_path()}};
  Strings with_b = line;
  with_b.push_back("-B" + (dir.path() / "asbin/").native());
  struct Pair {
    const char* what;
    std::string tool_a, tool_b;
    Strings args_b;
    EnvList env_a, env_b;
  };
  // The b side of a pair has its own arguments and environment, while the a side always uses the
  // plain line. In the last pair "+-O2" tells clang to append -O2 to its command line, which
  // changes the object though the arguments are equal.
  const std::vector<Pair> pairs = {
      {"gcc against g++ on one .c file", "gcc", "g++", line, plain, plain},
      {"clang against clang++ on one .c file", "clang", "clang++", line, plain, plain},
      {"another as earlier in PATH", "gcc", "gcc", line, plain, as_first},
      {"another as under -B", "gcc", "gcc", with_b, plain, plain},
      {"CCC_OVERRIDE_OPTIONS", "clang", "clang", line, plain,
       EnvList{{"PATH", system_path()}, {"CCC_OVERRIDE_OPTIONS", "+-O2"}}},
  };
  for (const auto& p : pairs) {
    // Both tools are needed for a comparison, so one missing tool drops the pair and the loop goes
    // on with the next.
    if (!installed(p.tool_a) || !installed(p.tool_b)) continue;
    EXPECT_NE(key(p.tool_a, line, p.env_a), key(p.tool_b, p.args_b, p.env_b)) << p.what;
  }
  if (installed("gcc")) {
    // Without this control the inequalities above would also hold for a key that differed on every
    // call.
    EXPECT_EQ(key("gcc", line, plain), key("gcc", line, plain)) << "control";
    const BuiltContext b = build("gcc", line, as_first);
    EXPECT_TRUE(c_of(b).compiler_hash && c_of(b).assembler_hash);
    EXPECT_EQ(c_of(b).driver_name, "gcc");
    // Asserted, so that a list too short to hold both compiler and assembler stops the test here.
    ASSERT_GE(b.tools.size(), 2u);
    // The assembler is recorded (the places searched before it follow it).
    EXPECT_TRUE(std::any_of(b.tools.begin(), b.tools.end(), [&](const FileIdentity& t) {
      return t.path == NormalizedPath(dir.path() / "asbin/as") && t.stamp;
    }));
    // An assembler appearing where the driver looks first, after the answer was cached.
    fs::create_directories(dir.path() / "later");
    // Both directories are still empty when the next keys are taken, so the search passes through
    // them and ends at the system's assembler. Writing the scripts first would leave nothing to
    // appear.
    fs::create_directories(dir.path() / "bdir");
    const EnvList later_first = {{"PATH", (dir.path() / "later").native() + ":" + system_path()}};
    Strings with_bdir = line;
    with_bdir.push_back("-B" + (dir.path() / "bdir/").native());
    const ContentHash via_path = key("gcc", line, later_first);
    const ContentHash via_b = key("gcc", with_bdir, plain);
    // This build keeps the list of tools as it was before the scripts are written; tools_unchanged
    // is asked about that old list afterwards.
    const BuiltContext cached = build("gcc", line, later_first);
    write_script(dir.path() / "later/as", "exec /usr/bin/as \"$@\" # later\n");
    write_script(dir.path() / "bdir/as", "exec /usr/bin/as \"$@\" # under -B\n");
    EXPECT_FALSE(pipeline::tools_unchanged(cached.tools)) << "the fast paths see it";
    EXPECT_NE(key("gcc", line, later_first), via_path) << "as appeared earlier in PATH";
    EXPECT_NE(key("gcc", with_bdir, plain), via_b) << "as appeared under -B";
    // The assembler's bytes, not only where it is, enter the key.
    const ContentHash before = key("gcc", line, as_first);
    // The path and the environment stay as they were and only the contents change, by the added
    // --64. A key made from the assembler's path alone would stay equal here.
    write_script(dir.path() / "asbin/as", "exec /usr/bin/as --64 \"$@\"\n");
    EXPECT_NE(key("gcc", line, as_first), before) << "assembler rewritten";
  }
}

// A named file's edit reaches the check as a force include's does.
TEST_F(ContextBuilder, OptionNamedFileEditChangesTheVerdict) {
  // In a specs file the leading "+" appends to gcc's built-in string instead of replacing it, so
  // this adds -O2 to the options of cc1, and the edit to -O0 changes the object.
  kestrum_testing::write_file(dir.path() / "my.specs", "*cc1_options:\n+ -O2\n");
  // gcc reads the files a specs file names with %include, also the ones those name.
  kestrum_testing::write_file(dir.path() / "outer.specs", "%include <mid.specs>\n");
  // none.specs does not exist, which %include_noerr allows. The reading must go on past it to
  // inner.specs, two levels below the file named on the command line.
  kestrum_testing::write_file(dir.path() / "mid.specs",
                              "%include_noerr <none.specs>\n%include <inner.specs>\n");
  kestrum_testing::write_file(dir.path() / "inner.specs", "*cc1_options:\n+ -O2\n");
  // gcc reads "-fprofile-use=prof" as a directory holding the object's profile.
  std::string mangled = (dir.path() / "a").native();
  // The profile's name holds the object's full path without its suffix, each "/" written as "#".
  // In a directory /tmp/t the file is prof/#tmp#t#a.gcda.
  std::replace(mangled.begin(), mangled.end(), '/', '#');
  const std::string profile = "prof/" + mangled + ".gcda";
  kestrum_testing::write_file(dir.path() / profile, "counts-1");
  // The file is the one rewritten and edit is its new text. In the outer.specs row it is not the
  // file the arguments name, but one reached through it.
  struct Row {
    const char* tool;
    Strings args;
    std::string file;
    const char* edit;
  };
  const std::vector<Row> rows = {
      {"gcc", {"-c", "a.c", "-specs=my.specs"}, "my.specs", "*cc1_options:\n+ -O0\n"},
      {"gcc", {"-c", "a.c", "-specs=outer.specs"}, "inner.specs", "*cc1_options:\n+ -O0\n"},
      {"gcc", {"-c", "a.c", "-fprofile-use=prof"}, profile, "counts-2"},
  };
  for (const auto& r : rows) {
    if (!installed(r.tool)) continue;
    // build returns a temporary here, so the context is copied out of it and not held by
    // reference.
    const CompileContext c = c_of(build(r.tool, r.args));
    const NormalizedPath file(dir.path() / r.file);
    // Asserted and not just expected: if the file is missing from the list, the later steps would
    // hash and compare without it, and their result would say nothing.
    ASSERT_NE(std::find(c.force_includes.begin(), c.force_includes.end(), file),
              c.force_includes.end())
        << r.file;
    // A new graph for each row keeps the verdict free of what an earlier row registered. The
    // cache, however, is the fixture's and goes on from row to row.
    graph::DepGraph g;
    const ContentHash k = g.register_context(c);
    std::vector<NormalizedPath> inputs = {c.source_file};
    inputs.insert(inputs.end(), c.force_includes.begin(), c.force_includes.end());
    cache.register_tracked(inputs);
    // Hashes the source and every force include as of the given clock. The result of hash_input is
    // used without a check, so all of these files must be readable.
    auto current = [&](std::uint64_t since) {
      graph::CurrentHashes h;
      auto items =
          collect_check_items(std::vector<NormalizedPath>{c.source_file}, c.force_includes);
      for (const auto& [path, label] : items) h[path] = hash_input(cache, path.path(), since)->hash;
      return h;
    };
    // The clock is read before the first hashing, so the edit below falls after t0 and
    // changed_since can tell the two apart.
    const std::uint64_t t0 = cache.current_clock();
    ASSERT_TRUE(g.update_context(k, {}, current(t0)));
    auto unchanged_since = [&](std::uint64_t t) {
      return [&, t](const NormalizedPath& p) { return cache.changes.changed_since(p, t); };
    };
    // With nothing written since t0 the same check must hit; only then does the changed verdict
    // below come from the edit.
    EXPECT_EQ(g.check(k, unchanged_since(t0), current(t0)).kind, graph::CheckVerdict::Kind::Hit);
    kestrum_testing::write_file(file.path(), r.edit);
    cache.apply_changes(std::vector{file}); // what the watcher reports
    // Changes are still counted from t0, the time of the stored state, but the hashes are asked
    // for at the clock after the edit. Asking at t0 again could be answered with the old contents.
    const auto verdict = g.check(k, unchanged_since(t0), current(cache.current_clock()));
    EXPECT_EQ(verdict.kind, graph::CheckVerdict::Kind::HeadersChanged) << r.file;
  }
}

// gcc looks for a specs file under the -B directories and LIBRARY_PATH before the working
// directory: one appearing there is the file it reads from then on.
TEST_F(ContextBuilder, SpecsFileAppearingWhereGccLooksFirst) {
  if (!installed("gcc")) GTEST_SKIP() << "gcc is not installed";
  // V is defined by the specs file alone, so the preprocessed text shows which my.specs gcc read:
  // 1 for the one in the working directory, 2 for the one that appears later.
  kestrum_testing::write_file(dir.path() / "v.c", "int v = V;\n");
  kestrum_testing::write_file(dir.path() / "my.specs", "*cc1:\n+ -DV=1\n");
  struct Row {
    const char* what;
    std::string subdir;
    Strings args;
    EnvList env;
  };
  // The rows also cover both spellings of the option, joined with "=" and with a separate value,
  // and a -B directory given relative to the working directory.
  const std::vector<Row> rows = {
      {"under -B", "bdir", {"-c", "v.c", "-specs=my.specs", "-Bbdir/"}, {{"PATH", system_path()}}},
      {"in LIBRARY_PATH",
       "lib",
       {"-c", "v.c", "--specs", "my.specs"},
       {{"PATH", system_path()}, {"LIBRARY_PATH", (dir.path() / "lib").native()}}},
  };
  // What the real gcc expands V to for the row.
  auto value_of_v = [&](const Row& r) {
    // The shell changes into the directory first, because the row's names are relative. env sets
    // the row's variables on top of the inherited ones, and the single quotes require values that
    // hold no quote themselves.
    std::string line = "cd '" + dir.path().native() + "' && env";
    for (const auto& [n, v] : r.env) line += " '" + n + "=" + v + "'";
    line += " gcc -E -P";
    // "-c" is left out because -E already decides where gcc stops.
    for (const auto& a : r.args)
      if (a != "-c") line += " '" + a + "'";
    line += " > v.i";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return kestrum_testing::read_file(dir.path() / "v.i");
  };
  for (const auto& r : rows) {
    fs::create_directories(dir.path() / r.subdir);
    const NormalizedPath later(dir.path() / r.subdir / "my.specs");
    // Built while the earlier place is still empty; its tool list and key are the old state that
    // the checks after the write compare with.
    const BuiltContext before = build("gcc", r.args, r.env);
    ASSERT_NE(std::find(c_of(before).force_includes.begin(), c_of(before).force_includes.end(),
                        NormalizedPath(dir.path() / "my.specs")),
              c_of(before).force_includes.end())
        << r.what;
    // gcc itself is asked before and after the write, so the test rests on the order it really
    // searches in and not on an assumption about it.
    EXPECT_NE(value_of_v(r).find("int v = 1;"), std::string::npos) << r.what;
    kestrum_testing::write_file(later.path(), "*cc1:\n+ -DV=2\n");
    EXPECT_NE(value_of_v(r).find("int v = 2;"), std::string::npos) << r.what << ": gcc reads it";
    EXPECT_FALSE(pipeline::tools_unchanged(before.tools)) << r.what << ": the fast paths see it";
    const BuiltContext after = build("gcc", r.args, r.env);
    EXPECT_NE(c_of(after).context_key(), c_of(before).context_key()) << r.what;
    EXPECT_NE(
        std::find(c_of(after).force_includes.begin(), c_of(after).force_includes.end(), later),
        c_of(after).force_includes.end())
        << r.what;
    fs::remove(later.path());
  }
}

// The "+name" argument and RUSTUP_TOOLCHAIN are understood by rustup's proxy, not by rustc itself,
// so both programs must be installed. Either way of choosing must lead to different keys for
// different toolchains.
TEST_F(ContextBuilder, RustcKeyedOnTheSelectedToolchain) {
  if (!installed("rustup") || !installed("rustc")) GTEST_SKIP() << "rustup not installed";
  auto list = platform::run_process(
      {"rustup", {"toolchain", "list"}, std::nullopt, std::nullopt, std::nullopt, {}, {}});
  if (!list || list->stdout_bytes.find("nightly") == std::string::npos ||
      list->stdout_bytes.find("stable") == std::string::npos)
    GTEST_SKIP() << "needs a stable and a nightly toolchain";
  const Strings line = {"--crate-type=lib", "lib.rs"};
  Strings stable = line, nightly = line;
  // The selector goes to the front since it counts only as the first argument.
  stable.insert(stable.begin(), "+stable");
  nightly.insert(nightly.begin(), "+nightly");
  EXPECT_NE(key("rustc", stable), key("rustc", nightly));
  EXPECT_EQ(key("rustc", stable), key("rustc", stable));
  // Both environments start from the same list and differ in the one variable, so a different key
  // can only come from the toolchain it selects.
  const EnvList env = effective_env(std::nullopt);
  EnvList pinned = env;
  pinned.emplace_back("RUSTUP_TOOLCHAIN", "nightly");
  EnvList pinned_stable = env;
  pinned_stable.emplace_back("RUSTUP_TOOLCHAIN", "stable");
  EXPECT_NE(key("rustc", line, pinned), key("rustc", line, pinned_stable));
}

// A fake rustc that logs every run shows when the toolchain cache asks it again.
TEST_F(ContextBuilder, ToolchainCacheTrustsItsEntryWhileTheChoiceFilesHold) {
  const fs::path tc = dir.path() / "tc";
  const fs::path rustc = tc / "bin/rustc";
  const fs::path log = dir.path() / "runs";
  fs::create_directories(tc / "bin");
  // The script appends a line to the log on each run. It answers --print with tc, its own
  // directory, and all else with a version, so the toolchain's bin/rustc is the script itself.
  write_script(rustc, "echo run >> " + log.native() + "\nif [ \"$1\" = --print ]; then echo " +
                          tc.native() + "; else echo 'rustc 9.9 fake'; fi\n");
  fs::create_directories(dir.path() / "home");
  // RUSTUP_HOME points into the temporary directory, so the user's real rustup settings play no
  // part and the test can create settings.toml itself.
  const EnvList env = {{"PATH", system_path()}, {"RUSTUP_HOME", (dir.path() / "home").native()}};
  auto runs = [&] {
    std::string s = kestrum_testing::read_file(log);
    return std::count(s.begin(), s.end(), '\n');
  };
  const Strings line = {"--crate-type=lib", "lib.rs"};
  // One question to the toolchain costs two runs, so the count goes 2, 2, 4, 6, 6: it rises only
  // after a choice file was written.
  const ContentHash first = key(rustc.native(), line, env);
  EXPECT_EQ(runs(), 2) << "-vV and --print sysroot";
  EXPECT_EQ(key(rustc.native(), line, env), first);
  EXPECT_EQ(runs(), 2) << "answered from the cache";
  // The file did not exist when the entry was made. The cache therefore has to notice a choice
  // file that appears, not just one that is edited; the same goes for rust-toolchain.toml below.
  kestrum_testing::write_file(dir.path() / "home/settings.toml", "default_toolchain = \"x\"\n");
  key(rustc.native(), line, env);
  EXPECT_EQ(runs(), 4) << "rustup settings written";
  kestrum_testing::write_file(dir.path() / "rust-toolchain.toml", "[toolchain]\n");
  key(rustc.native(), line, env);
  EXPECT_EQ(runs(), 6) << "directory override";
  key(rustc.native(), line, env);
  EXPECT_EQ(runs(), 6);
  BuiltContext b = build(rustc.native(), line, env);
  EXPECT_GE(b.tools.size(), 3u) << "proxy, choice files and the toolchain's rustc";
}

TEST(ToolchainChoice, SettingsThenOverridesFromTheDirectoryUp) {
  auto texts = [](const std::vector<NormalizedPath>& v) {
    Strings out;
    for (const auto& p : v) out.push_back(p.path());
    return out;
  };
  EXPECT_EQ(texts(toolchain_choice_files(EnvList{{"HOME", "/h"}}, "/w/p")),
            (Strings{"/h/.rustup/settings.toml", "/w/p/rust-toolchain", "/w/p/rust-toolchain.toml",
                     "/w/rust-toolchain", "/w/rust-toolchain.toml", "/rust-toolchain",
                     "/rust-toolchain.toml"}));
  EXPECT_EQ(texts(toolchain_choice_files(EnvList{{"HOME", "/h"}, {"RUSTUP_HOME", "/r"}}, "/")),
            (Strings{"/r/settings.toml", "/rust-toolchain", "/rust-toolchain.toml"}));
  // After the first argument a word beginning with "+" is no selector.
  EXPECT_EQ(toolchain_selector(Strings{"+nightly", "a.rs"}), "+nightly");
  EXPECT_EQ(toolchain_selector(Strings{"a.rs", "+nightly"}), std::nullopt);
}

TEST_F(ContextBuilder, PathsResolvedAgainstTheRequest) {
  fs::create_directories(dir.path() / "bin");
  write_script(dir.path() / "bin/mycc", "exit 0\n");
  const std::string cwd = dir.path().native();
  // PATH holds nothing but bin, so no compiler of the system can answer for "mycc" or "nosuchcc".
  const EnvList env = {{"PATH", (dir.path() / "bin").native()}};
  // A name with a slash is joined to the working directory, a bare one is looked up in PATH, and
  // an absolute one stays as it is. A relative working directory is refused, since nothing could
  // be resolved against it.
  EXPECT_EQ(resolve_compiler_path("./bin/mycc", cwd, env).value(),
            NormalizedPath(dir.path() / "bin/mycc"));
  EXPECT_EQ(resolve_compiler_path("mycc", cwd, env).value(),
            NormalizedPath(dir.path() / "bin/mycc"));
  EXPECT_EQ(resolve_compiler_path("/usr/bin/gcc", cwd, env).value(),
            NormalizedPath("/usr/bin/gcc"));
  EXPECT_EQ(resolve_compiler_path("mycc", "rel/dir", env).error(),
            "working directory must be an absolute path: rel/dir");
  EXPECT_EQ(resolve_compiler_path("nosuchcc", cwd, env).error(), "compiler not found: nosuchcc");
  EXPECT_EQ(check_working_dir("/abs"), std::nullopt);
  // The places before the found /b/cc are listed in search order. The empty entry of
  // "/a::rel:/b:/c" means the working directory and gives /w/cc, "rel" gives /w/rel/cc, and /c
  // comes after the find and is left out.
  EXPECT_EQ(
      earlier_in_path("cc", NormalizedPath("/b/cc"), EnvList{{"PATH", "/a::rel:/b:/c"}}, "/w"),
      (std::vector<NormalizedPath>{NormalizedPath("/a/cc"), NormalizedPath("/w/cc"),
                                   NormalizedPath("/w/rel/cc")}));

  // A compiler named by a bare name: one appearing earlier in PATH ends what rested on it.
  if (installed("gcc")) {
    fs::create_directories(dir.path() / "early");
    const EnvList two = {{"PATH", (dir.path() / "early").native() + ":" + system_path()}};
    const BuiltContext b = build("gcc", {"-c", "a.c"}, two);
    // The empty early directory is already on PATH here, so a place without a compiler does not by
    // itself count as a change.
    EXPECT_TRUE(pipeline::tools_unchanged(b.tools));
    write_script(dir.path() / "early/gcc", "exec /usr/bin/gcc \"$@\"\n");
    EXPECT_FALSE(pipeline::tools_unchanged(b.tools));
    // The next request's key holds the new one, and its run starts that very file.
    const BuiltContext after = build("gcc", {"-c", "a.c"}, two);
    EXPECT_EQ(after.found_compiler, (dir.path() / "early/gcc").native());
    EXPECT_NE(c_of(after).compiler_hash, c_of(b).compiler_hash);
    EXPECT_TRUE(pipeline::tools_unchanged(after.tools));
    // A name holding "/" runs as written.
    EXPECT_EQ(build("./early/gcc", {"-c", "a.c"}, two).found_compiler, std::nullopt);
  }

  if (!installed("gcc")) return;
  // A relative source is joined to the request's directory.
  const BuiltContext b = build("gcc", {"-c", "a.c", "-isystem", "/usr/include"});
  EXPECT_EQ(c_of(b).source_file, NormalizedPath(dir.path() / "a.c"));
  EXPECT_EQ(c_of(b).system, (std::vector<NormalizedPath>{NormalizedPath("/usr/include")}));
}

// gone.h stays in the list although it cannot be hashed: leaving a file out is not the list's
// task, and the failure shows only when the hash is asked for.
TEST_F(ContextBuilder, CheckItemsKeepIncludesThenForceIncludesWithTheirLabels) {
  const NormalizedPath h(dir.write("h.h", "int h;\n"));
  const NormalizedPath pch(dir.write("h.h.gch", "binary"));
  const NormalizedPath gone(dir.file("gone.h"));
  auto items = collect_check_items(std::vector<NormalizedPath>{h, gone}, std::vector{pch});
  // Asserted because the lines below index up to items[2].
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].second, kForceIncludeHashFail);
  EXPECT_EQ(items[0].first, h);
  EXPECT_EQ(items[0].second, kHeaderHashFail);
  EXPECT_EQ(items[1].first, gone);
  EXPECT_EQ(items[2].first, pch);
  EXPECT_TRUE(hash_file_via_cache(cache, pch.path()).has_value());
  EXPECT_EQ(hash_file_via_cache(cache, gone.path()), std::nullopt);
}

} // namespace
} // namespace kestrum_daemon::toolchain
