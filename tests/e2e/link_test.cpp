// Link and archive requests over the daemon's socket with the real tools: cold runs, hits that
// put byte-identical outputs where this line writes them, and the changes that must miss.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bounded_run.hpp"
#include "link_fixture.hpp"

namespace e2e {
namespace {

const char* kHello = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";

TEST_F(Linking, ArchiveColdAndWarmAreByteIdenticalToAPlainRun) {
  object("a", "int a(void) { return 1; }\n");
  object("b", "int b(void) { return 2; }\n");
  const Linked cold = link("ar", {"rcsD", "lib.a", "a.o", "b.o"});
  EXPECT_EQ(cold.exit_code, 0);
  EXPECT_FALSE(cold.cached);
  EXPECT_FALSE(cold.warning.has_value());
  const std::string built = read_all(work_ / "lib.a");
  ASSERT_FALSE(built.empty());
  fs::remove(work_ / "lib.a");

  const Linked warm = link("ar", {"rcsD", "lib.a", "a.o", "b.o"});
  EXPECT_TRUE(warm.cached);
  EXPECT_EQ(warm.exit_code, 0);
  EXPECT_EQ(read_all(work_ / "lib.a"), built);
  const fs::path plain = home_.root() / "plain";
  fs::create_directories(plain);
  ASSERT_EQ(sh("ar rcsD '" + (plain / "lib.a").native() + "' a.o b.o"), 0);
  EXPECT_EQ(read_all(plain / "lib.a"), built);

  // This machine's ar zeroes member times and owners by default (it says so in its help): a line
  // without "D" is as deterministic, and warns of nothing.
  for (const char* op : {"rcs", "qc"}) {
    SCOPED_TRACE(op);
    const std::string lib = std::string("lib-") + op + ".a";
    EXPECT_FALSE(link("ar", {op, lib, "a.o", "b.o"}).warning.has_value());
    fs::remove(work_ / lib);
    const Linked hit = link("ar", {op, lib, "a.o", "b.o"});
    EXPECT_TRUE(hit.cached);
    EXPECT_FALSE(hit.warning.has_value());
    ASSERT_EQ(sh(std::string("ar ") + op + " '" + (plain / lib).native() + "' a.o b.o"), 0);
    EXPECT_EQ(read_all(work_ / lib), read_all(plain / lib)) << "a plain run's bytes";
  }
  EXPECT_EQ(daemon_->count_lines("real times and owners"), 0u) << daemon_->log_text();
  // "U" keeps the real ones: cached all the same, with a warning that names the archive on every
  // reply and in the log.
  const std::string warning = "the archive lib2.a keeps its members' real times and owners (the U "
                              "modifier), and its index the time of the run: it is cached, but a "
                              "fresh run may differ";
  const Linked first = link("ar", {"rcsU", "lib2.a", "a.o", "b.o"});
  EXPECT_EQ(first.warning, warning);
  EXPECT_FALSE(first.cached);
  fs::remove(work_ / "lib2.a");
  const Linked again = link("ar", {"rcsU", "lib2.a", "a.o", "b.o"});
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.warning, warning);
  EXPECT_TRUE(daemon_->wait_for_line(warning)) << daemon_->log_text();
  // Without an index ("S" last) the real stamps, which are in the key, are all that is kept.
  EXPECT_FALSE(link("ar", {"rcsSU", "lib3.a", "a.o", "b.o"}).warning.has_value());
  EXPECT_TRUE(link("ar", {"rcSsU", "lib4.a", "a.o", "b.o"}).warning.has_value());
}

// A restored program is one file with its payload: what a tool does to it in place shows in
// the next hit only as the time it set (still a hit), never as bytes it wrote. An archive, which
// the archiver writes in place where it has a second name, is never restored as one.
TEST_F(Linking, AnOutputChangedThroughItsRestoredLinkIsNeverHandedOut) {
  object("a", "int a(void) { return 1; }\n");
  object("b", "int b(void) { return 2; }\n");
  object("m", "int a(void);\nint b(void);\nint main(void) { return a() + b() - 3; }\n");
  const std::vector<std::string> archive_line{"rcsD", "lib.a", "a.o", "b.o"};
  EXPECT_FALSE(link("ar", archive_line).cached);
  const fs::path plain = home_.root() / "plain";
  fs::create_directories(plain);
  ASSERT_EQ(sh("gcc -o '" + (plain / "app").native() + "' m.o a.o b.o"), 0);
  const std::string built = read_all(plain / "app");
  const std::vector<std::string> line{"-o", "app", "m.o", "a.o", "b.o"};
  // Hits until one hands out the payload file itself (once its persist job has written it).
  auto restore_linked = [&] {
    const bool linked = kestrum_testing::eventually(
        [&] {
          fs::remove(work_ / "app");
          const Linked hit = link("gcc", line);
          EXPECT_EQ(read_all(work_ / "app"), built);
          struct stat st {};
          return hit.cached && ::stat((work_ / "app").c_str(), &st) == 0 && st.st_nlink > 1;
        },
        120s, 20ms);
    if (!linked) ADD_FAILURE() << "no hit linked the payload\n" << daemon_->log_text();
  };
  struct Case {
    const char* what;
    const char* change;
    // A damaged payload file may still be served from the checked bytes in memory.
    std::optional<bool> hits;
  };
  const Case cases[] = {
      {"touched", "touch app", true},
      {"a byte flipped, its time put back",
       "cp -p app t && printf 'X' | dd of=app bs=1 seek=70 conv=notrunc 2>/dev/null && "
       "touch -r t app && rm t",
       std::nullopt},
  };
  EXPECT_FALSE(link("gcc", line).cached);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore_linked();
    ASSERT_EQ(sh(c.change), 0);
    fs::remove(work_ / "app");
    const Linked next = link("gcc", line);
    EXPECT_EQ(next.exit_code, 0);
    if (c.hits) {
      EXPECT_EQ(next.cached, *c.hits);
    }
    EXPECT_EQ(read_all(work_ / "app"), built);
  }
  EXPECT_EQ(daemon_->count_lines("cached artifact damaged on disk, removed"), 1u);
  restore_linked();
  // The archive's payload was written before the program's first linked hit.
  fs::remove(work_ / "lib.a");
  EXPECT_TRUE(link("ar", archive_line).cached);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "lib.a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "an archive's hit is a file of its own";
}

TEST_F(Linking, AnUpdateOfAnExistingArchiveIsNotServedFromARunWithoutIt) {
  object("a", "int a(void) { return 1; }\n");
  object("c", "int c(void) { return 3; }\n");
  EXPECT_FALSE(link("ar", {"rD", "lib.a", "a.o"}).cached);
  fs::remove(work_ / "lib.a");
  ASSERT_EQ(sh("ar rD lib.a c.o"), 0);
  const Linked update = link("ar", {"rD", "lib.a", "a.o"});
  EXPECT_FALSE(update.cached) << "the archive that was there is an input";
  ASSERT_EQ(sh("ar t lib.a > members"), 0);
  EXPECT_EQ(read_all(work_ / "members"), "c.o\na.o\n");
}

TEST_F(Linking, AnExecutableHitRunsAndGoesWhereThisLineWritesIt) {
  object("main", kHello);
  EXPECT_FALSE(link("gcc", {"-o", "app", "main.o"}).cached);
  const std::string built = read_all(work_ / "app");
  fs::remove(work_ / "app");
  const Linked hit = link("gcc", {"-o", "app", "main.o"});
  EXPECT_TRUE(hit.cached);
  EXPECT_EQ(read_all(work_ / "app"), built);
  ASSERT_EQ(sh("./app > said"), 0);
  EXPECT_EQ(read_all(work_ / "said"), "hello\n");

  fs::remove(work_ / "app");
  const Linked other = link("gcc", {"-o", "other", "main.o"});
  EXPECT_TRUE(other.cached) << "the output's name is no part of the key";
  EXPECT_FALSE(fs::exists(work_ / "app"));
  ASSERT_EQ(sh("./other > said"), 0);
  EXPECT_EQ(read_all(work_ / "said"), "hello\n");

  // A driver installed under its version is a driver too.
  if (sh("command -v gcc-12 > /dev/null") == 0) {
    EXPECT_FALSE(link("gcc-12", {"-s", "-o", "v12", "main.o"}).cached);
    fs::remove(work_ / "v12");
    EXPECT_TRUE(link("gcc-12", {"-s", "-o", "v12", "main.o"}).cached);
    ASSERT_EQ(sh("./v12 > said"), 0);
  }
}

TEST_F(Linking, ALibraryRebuiltBehindMinusLMisses) {
  object("main", "int foo(void);\nint main(void) { return foo(); }\n");
  object("foo", "int foo(void) { return 1; }\n");
  ASSERT_EQ(sh("ar rcsD libfoo.a foo.o"), 0);
  EXPECT_FALSE(link("gcc", {"-o", "app", "main.o", "-L.", "-lfoo"}).cached);
  EXPECT_EQ(sh("./app"), 1);
  object("foo", "int foo(void) { return 2; }\n");
  ASSERT_EQ(sh("rm libfoo.a && ar rcsD libfoo.a foo.o"), 0);
  EXPECT_FALSE(link("gcc", {"-o", "app", "main.o", "-L.", "-lfoo"}).cached);
  EXPECT_EQ(sh("./app"), 2);
  EXPECT_TRUE(link("gcc", {"-o", "app", "main.o", "-L.", "-lfoo"}).cached);
  EXPECT_EQ(sh("./app"), 2);
}

TEST_F(Linking, AVersionedSharedLibraryKeepsItsSymbolicLinks) {
  object("v", "int v(void) { return 7; }\n", "-fPIC");
  const std::vector<std::string> line = {"-shared", "-Wl,-soname,libv.so.1", "-o", "libv.so.1.2.3",
                                         "v.o"};
  EXPECT_FALSE(link("gcc", line).cached);
  ASSERT_EQ(sh("ln -s libv.so.1.2.3 libv.so.1 && ln -s libv.so.1 libv.so"), 0);
  const std::string built = read_all(work_ / "libv.so.1.2.3");
  fs::remove(work_ / "libv.so.1.2.3");
  EXPECT_TRUE(link("gcc", line).cached);
  EXPECT_EQ(read_all(work_ / "libv.so.1.2.3"), built);
  EXPECT_TRUE(fs::is_symlink(work_ / "libv.so.1"));
  EXPECT_TRUE(fs::is_symlink(work_ / "libv.so"));
  object("usev", "int v(void);\nint main(void) { return v(); }\n");
  EXPECT_FALSE(link("gcc", {"-o", "usev", "usev.o", "-L.", "-lv"}).cached);
  EXPECT_EQ(sh("LD_LIBRARY_PATH=. ./usev"), 7);
}

TEST_F(Linking, TheDeployHookAndTheSideEffectFileItWrites) {
  object("main", kHello);
  const fs::path hook = home_.root() / "hook";
  write_script(hook, "printf '%s\\n' \"$@\" >> marker\nprintf side > libside.so");
  const Env env{{"KESTRUM_LINK_DEPLOY_CMD", hook.native() + " --quick"}};
  EXPECT_FALSE(link("gcc", {"-o", "app", "main.o"}, env).cached);
  EXPECT_EQ(read_all(work_ / "marker"), "--quick\n" + (work_ / "app").native() + "\n");
  EXPECT_EQ(read_all(work_ / "libside.so"), "side");
  ASSERT_TRUE(daemon_->wait_for_line("caching side-effect file file=libside.so size=4"));

  for (const char* f : {"app", "libside.so", "marker"}) fs::remove(work_ / f);
  EXPECT_TRUE(link("gcc", {"-o", "app", "main.o"}, env).cached);
  EXPECT_EQ(read_all(work_ / "libside.so"), "side") << "restored beside the output";
  EXPECT_FALSE(fs::exists(work_ / "marker")) << "no hook on a hit";
  ASSERT_EQ(sh("./app > said"), 0);

  // The output as the hook left it is no answer to a line linked without the hook.
  fs::remove(work_ / "libside.so");
  EXPECT_FALSE(link("gcc", {"-o", "app", "main.o"}).cached);
  EXPECT_FALSE(fs::exists(work_ / "libside.so"));
}

// The linker makes no folder: where the output's folder or the map's is gone, the plain link
// fails, and a link that would hit fails the same way, leaving what the plain link leaves.
TEST_F(Linking, ALinkWhoseOutputFolderIsGoneFailsAsThePlainLinkDoes) {
  object("main", kHello);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* folder;
  };
  const Case cases[] = {
      {"the output's folder", {"-o", "out/app", "main.o"}, "out"},
      {"the map's folder", {"-o", "app", "-Wl,-Map=maps/app.map", "main.o"}, "maps"},
  };
  for (const Case& c : cases) {
    fs::create_directories(work_ / c.folder);
    EXPECT_FALSE(link("gcc", c.args).cached) << c.what;
    fs::remove_all(work_ / c.folder);
    fs::remove(work_ / "app");
    std::string line = "gcc";
    for (const std::string& a : c.args) line += " " + a;
    const int plain = sh(line + " 2> /dev/null");
    ASSERT_NE(plain, 0) << c.what << ": the plain link fails";
    ASSERT_FALSE(fs::exists(work_ / c.folder)) << c.what;
    const bool plain_left = fs::exists(work_ / "app");
    fs::remove(work_ / "app");
    const Linked through = link("gcc", c.args);
    EXPECT_FALSE(through.cached) << c.what;
    EXPECT_NE(through.exit_code, 0) << c.what;
    EXPECT_FALSE(fs::exists(work_ / c.folder)) << c.what << ": no folder made";
    EXPECT_EQ(fs::exists(work_ / "app"), plain_left) << c.what << ": only what the plain link left";
  }
}

TEST_F(Linking, AFailingLinkReplaysItsExitCodeAndErrors) {
  object("bad", "int missing(void);\nint main(void) { return missing(); }\n");
  for (int round = 0; round < 2; ++round) {
    const Linked failed = link("gcc", {"-o", "bad", "bad.o"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_FALSE(failed.cached);
    EXPECT_NE(failed.stderr_text.find("undefined reference to `missing'"), std::string::npos)
        << failed.stderr_text;
  }
}

TEST_F(Linking, TheJournalHoldsALinkMissAndALinkHit) {
  object("a", "int a(void) { return 1; }\n");
  EXPECT_FALSE(link("ar", {"rcsD", "lib.a", "a.o"}).cached);
  fs::remove(work_ / "lib.a");
  EXPECT_TRUE(link("ar", {"rcsD", "lib.a", "a.o"}).cached);
  const fs::path journal = home_.cache() / "logs" / "compile_journal.jsonl";
  std::string text;
  // The journal is written behind the replies.
  kestrum_testing::eventually(
      [&] {
        text = read_all(journal);
        return text.find("link_hit") != std::string::npos;
      },
      120s, 20ms);
  const auto miss = text.find("\"outcome\":\"link_miss\"");
  const auto hit = text.find("\"outcome\":\"link_hit\"");
  ASSERT_NE(miss, std::string::npos) << text;
  ASSERT_NE(hit, std::string::npos) << text;
  EXPECT_LT(miss, hit);
  EXPECT_NE(text.find("\"compiler\":\"ar\",\"args\":[\"rcsD\",\"lib.a\",\"a.o\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"exit_code\":0"), std::string::npos) << text;
}

// A link request after the cache folder was removed finds it gone before it looks for a hit:
// the link the folder held misses (its outputs are gone with it, however far its store had
// come), the folder is made again (one warning), and what that run keeps serves the next line.
TEST_F(Linking, ALinkAfterTheCacheFolderWasRemovedMissesAndMakesItAgain) {
  object("a", "int a(void) { return 1; }\n");
  const auto stored = [&] {
    return kestrum_testing::eventually(
        [&] {
          return fs::is_directory(home_.cache() / "artifacts") &&
                 !fs::is_empty(home_.cache() / "artifacts");
        },
        120s, 20ms);
  };
  ASSERT_FALSE(link("ar", {"rcsD", "one.a", "a.o"}).cached);
  ASSERT_TRUE(stored()) << daemon_->log_text();
  fs::remove(work_ / "one.a");
  ASSERT_TRUE(link("ar", {"rcsD", "one.a", "a.o"}).cached) << "control";
  fs::remove_all(home_.cache());
  // The same line, whose artifact the table may still hold in memory.
  ASSERT_FALSE(link("ar", {"rcsD", "two.a", "a.o"}).cached) << daemon_->log_text();
  ASSERT_TRUE(daemon_->wait_for_line("the cache folder was removed")) << daemon_->log_text();
  EXPECT_TRUE(fs::exists(home_.index_file()));
  EXPECT_EQ(read_all(work_ / "two.a"), read_all(work_ / "one.a"));
  ASSERT_TRUE(stored()) << daemon_->log_text();
  EXPECT_TRUE(link("ar", {"rcsD", "three.a", "a.o"}).cached) << daemon_->log_text();
  EXPECT_EQ(read_all(work_ / "three.a"), read_all(work_ / "one.a"));
  EXPECT_EQ(daemon_->count_lines("the cache folder was removed"), 1u) << daemon_->log_text();
}

TEST_F(Linking, WhatTheLinkerReadsBesideTheLineIsInTheKey) {
  object("main", kHello);
  const std::vector<std::string> line = {"-o", "app", "main.o"};
  EXPECT_FALSE(link("gcc", line).cached);
  EXPECT_TRUE(link("gcc", line).cached) << "control";

  // LD_RUN_PATH is written into the executable.
  EXPECT_FALSE(link("gcc", line, {{"LD_RUN_PATH", "/opt/kestrum-run"}}).cached);
  EXPECT_NE(read_all(work_ / "app").find("/opt/kestrum-run"), std::string::npos);
  EXPECT_TRUE(link("gcc", line, {{"LD_RUN_PATH", "/opt/kestrum-run"}}).cached);

  // Another linker found through COMPILER_PATH.
  const fs::path alt = home_.root() / "altld";
  write_script(alt / "ld",
               "touch '" + (home_.root() / "alt-ran").native() + "'\nexec /usr/bin/ld \"$@\"");
  EXPECT_FALSE(link("gcc", line, {{"COMPILER_PATH", alt.native()}}).cached);
  EXPECT_TRUE(fs::exists(home_.root() / "alt-ran")) << "the other linker ran";

  // A file a -T script names by INCLUDE.
  object("start", "void _start(void) { for (;;) {} }\n", "-fno-asynchronous-unwind-tables");
  write_file(work_ / "main.ld", "INCLUDE inc.ld\n");
  write_file(work_ / "inc.ld", "ENTRY(_start)\nSECTIONS { . = 0x400000; .text : { *(.text) } }\n");
  const std::vector<std::string> ld_line = {"-o", "bare", "start.o", "-T", "main.ld"};
  EXPECT_FALSE(link("ld", ld_line).cached);
  EXPECT_TRUE(link("ld", ld_line).cached) << "control";
  write_file(work_ / "inc.ld", "ENTRY(_start)\nSECTIONS { . = 0x500000; .text : { *(.text) } }\n");
  EXPECT_FALSE(link("ld", ld_line).cached);
}

// A tool the daemon runs sees the name its client wrote as argv[0], not the file that name
// resolved to: what it prints (the linker and the archiver start their messages with argv[0]) is
// what a plain run prints, on the miss and on the hit that replays it. The same line under the
// tool's full path prints that path, and is no hit of the bare name's answer.
TEST_F(Linking, ToolsPrintUnderTheNameTheClientWrote) {
  object("nostart", "int main(void) { return 0; }\n");
  write_file(work_ / "w.c", "int w(void) { return 0; }\n");
  struct Row {
    std::string tool;
    std::vector<std::string> args;
    std::string output;
    std::string stderr_start; // what a plain run's messages begin with
  };
  const Row rows[] = {
      {"ld", {"-o", "prog", "nostart.o"}, "prog", "ld: warning: "},
      {"/usr/bin/ld", {"-o", "prog", "nostart.o"}, "prog", "/usr/bin/ld: warning: "},
      {"ar", {"r", "lib.a", "nostart.o"}, "lib.a", "ar: creating lib.a"},
      {"/usr/bin/ar", {"r", "lib.a", "nostart.o"}, "lib.a", "/usr/bin/ar: creating lib.a"},
      {"gcc", {"-c", "w.c", "-o", "w.o", "nostart.o"}, "w.o", "gcc: warning: "},
      {"cc", {"-c", "w.c", "-o", "w2.o", "nostart.o"}, "w2.o", "cc: warning: "},
      {"clang", {"-c", "w.c", "-o", "w3.o", "-L/nowhere"}, "w3.o", "clang: warning: "},
  };
  std::vector<std::string> env;
  for (const auto& [name, value] : client_env()) env.push_back(name + "=" + value);
  for (const Row& row : rows) {
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), row.tool);
    fs::remove(work_ / row.output); // the archiver says it creates the archive only when it does
    const RunResult plain = run_bounded({argv, env, work_.native(), 60s});
    ASSERT_EQ(plain.status, 0) << row.tool << ": " << plain.err;
    ASSERT_TRUE(plain.err.starts_with(row.stderr_start)) << plain.err;
    for (const bool hit : {false, true}) {
      fs::remove(work_ / row.output);
      const ToolCall call{row.tool, row.args, work_.native(), env,
                          static_cast<std::uint32_t>(::getpid())};
      const auto reply = tool_reply(exchange(home_.endpoint(), tool_request(call)));
      ASSERT_TRUE(reply) << row.tool;
      EXPECT_EQ(reply->exit_code, 0) << row.tool;
      EXPECT_EQ(reply->cached, hit) << row.tool;
      EXPECT_EQ(reply->stderr_text, plain.err) << row.tool << (hit ? " hit" : " miss");
      EXPECT_TRUE(fs::exists(work_ / row.output)) << row.tool;
    }
  }
}

} // namespace
} // namespace e2e
