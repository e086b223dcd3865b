// Links that must not be served from the cache: what the linker would read differently since the
// stored run, found through the real compiler drivers and tools of this machine.
#include "link_fixture.hpp"

namespace e2e {
namespace {

// The driver adds "-lc" (and libgcc) to every link; the linker looks for them along the line's
// "-L" directories first. A C library that appears in such a directory after a stored link is
// the one the real link takes, here a file the linker rejects.
TEST_F(Linking, ALibraryTheDriverAddsFoundEarlierInALineDirectoryMisses) {
  object("main", "int main(void) { return 0; }\n");
  struct Case {
    const char* dir;
    std::vector<std::string> search; // how the line names the directory
  };
  const std::vector<Case> cases = {
      {"joined", {"-Ljoined"}},
      {"separate", {"-L", "separate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::create_directories(work_ / c.dir);
    std::vector<std::string> args = {"-o", std::string("app-") + c.dir, "main.o"};
    args.insert(args.end(), c.search.begin(), c.search.end());
    ASSERT_EQ(link("gcc", args).exit_code, 0);
    EXPECT_TRUE(link("gcc", args).cached);

    write_file(work_ / c.dir / "libc.so", "not a library\n");
    std::string plain = "gcc -o plain-app main.o";
    for (const std::string& a : c.search) plain += " " + a;
    ASSERT_NE(sh(plain), 0); // the tool itself now fails

    const Linked again = link("gcc", args);
    EXPECT_FALSE(again.cached);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.stderr_text.find("libc.so"), std::string::npos) << again.stderr_text;
  }
}

// Clang links its C++ library with "-lc++" under "-stdlib=libc++"; this machine has none, so a
// line that hands the linker a directory holding one links against it. That file is an input,
// in every spelling of the directory.
TEST_F(Linking, ALibraryTheDriverAddsFoundInADirectoryHandedToTheLinkerIsAnInput) {
  if (sh("command -v clang++ >/dev/null") != 0) GTEST_SKIP() << "no clang++";
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  object("f", "int f(void) { return 3; }\n", "-fPIC");
  const std::vector<std::vector<std::string>> forms = {
      {"-Wl,-L,cxx"},
      {"-Wl,--library-path=cxx"},
      {"-Xlinker", "-Lcxx"},
      {"-Xlinker", "-L", "-Xlinker", "cxx"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.back());
    fs::create_directories(work_ / "cxx");
    ASSERT_EQ(sh("gcc -shared -o cxx/libc++.so f.o"), 0);
    std::vector<std::string> args = {"-stdlib=libc++", "-o", "app", "main.o"};
    args.insert(args.end(), form.begin(), form.end());
    const Linked first = link("clang++", args);
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_TRUE(link("clang++", args).cached);

    write_file(work_ / "cxx" / "libc++.so", "not a library\n");
    const Linked again = link("clang++", args);
    EXPECT_FALSE(again.cached);
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.stderr_text.find("libc++.so"), std::string::npos) << again.stderr_text;
  }
}

// A file the deploy hook writes beside the output is stored with the link and put back on a hit.
// The next miss runs the hook again, and a hook writing that file in place (a shell ">") must
// not write into the stored copy of the first link's file.
TEST_F(Linking, AHookRewritingARestoredSideEffectFileLeavesTheStoredOneAlone) {
  object("one", "int main(void) { return 1; }\n");
  object("two", "int main(void) { return 2; }\n");
  const fs::path hook = home_.root() / "hook";
  write_script(hook, "md5sum < \"$1\" > libstamp.so");
  const Env env{{"KESTRUM_LINK_DEPLOY_CMD", hook.native()}};

  ASSERT_FALSE(link("gcc", {"-o", "app", "one.o"}, env).cached);
  const std::string first_stamp = read_all(work_ / "libstamp.so");
  ASSERT_EQ(first_stamp.size(), 36u);
  // The payloads are written behind the reply; a hit links them once they are there.
  const auto stored = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_.home() / ".kestrum", ec))
      if (e.is_regular_file() && read_all(e.path()) == first_stamp) return true;
    return false;
  };
  ASSERT_TRUE(kestrum_testing::eventually(stored, 120s, 10ms));
  for (const char* f : {"app", "libstamp.so"}) fs::remove(work_ / f);
  ASSERT_TRUE(link("gcc", {"-o", "app", "one.o"}, env).cached);
  ASSERT_EQ(read_all(work_ / "libstamp.so"), first_stamp);

  ASSERT_FALSE(link("gcc", {"-o", "app", "two.o"}, env).cached);
  const std::string second_stamp = read_all(work_ / "libstamp.so");
  ASSERT_NE(second_stamp, first_stamp);

  for (const char* f : {"app", "libstamp.so"}) fs::remove(work_ / f);
  EXPECT_TRUE(link("gcc", {"-o", "app", "one.o"}, env).cached);
  EXPECT_EQ(read_all(work_ / "libstamp.so"), first_stamp);
  EXPECT_EQ(sh("./app"), 1);
}

// A list of symbols to export decides the executable's dynamic symbol table: an edit of that
// file (here to the same size) is an edit of what the linker reads.
TEST_F(Linking, AnEditedExportListMisses) {
  object("e", "int foo(void) { return 1; }\nint bar(void) { return 2; }\n"
              "int main(void) { return 0; }\n");
  const std::vector<std::vector<std::string>> forms = {
      {"-Wl,--export-dynamic-symbol-list=syms"},
      {"-Wl,--export-dynamic-symbol-list,syms"},
      {"-Xlinker", "--export-dynamic-symbol-list", "-Xlinker", "syms"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.front());
    std::vector<std::string> args = {"-o", "app", "e.o"};
    args.insert(args.end(), form.begin(), form.end());
    write_file(work_ / "syms", "{ foo; };\n");
    ASSERT_EQ(link("gcc", args).exit_code, 0);
    write_file(work_ / "syms", "{ bar; };\n");
    const Linked edited = link("gcc", args);
    EXPECT_FALSE(edited.cached);
    std::string plain = "gcc -o plain e.o";
    for (const std::string& a : form) plain += " " + a;
    ASSERT_EQ(sh(plain), 0);
    EXPECT_EQ(read_all(work_ / "app"), read_all(work_ / "plain"));
  }
}

// GNU ld takes some of its long options after one dash: the file is read all the same.
TEST_F(Linking, AFileNamedByAOneDashLongOptionIsAnInput) {
  object("v", "int foo(void) { return 1; }\nint bar(void) { return 2; }\n", "-fPIC");
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"-Wl,-version-script=list", "{ global: foo; local: *; };\n"},
      {"-Wl,-dynamic-list=list", "{ foo; };\n"},
      {"-Wl,-retain-symbols-file=list", "foo\n"},
  };
  for (const auto& [form, text] : forms) {
    SCOPED_TRACE(form);
    const std::vector<std::string> args = {"-shared", "-o", "libv.so", "v.o", form};
    write_file(work_ / "list", text);
    ASSERT_EQ(link("gcc", args).exit_code, 0);
    std::string edited = text;
    edited.replace(edited.find("foo"), 3, "bar");
    write_file(work_ / "list", edited);
    EXPECT_FALSE(link("gcc", args).cached);
    ASSERT_EQ(sh("gcc -shared -o plain.so v.o " + form), 0);
    EXPECT_EQ(read_all(work_ / "libv.so"), read_all(work_ / "plain.so"));
  }
}

// "-R FILE" and "--just-symbols=FILE" make ld take the addresses of FILE's symbols: an edit that
// moves a symbol is an edit of what the linker reads, in every spelling of the option.
TEST_F(Linking, AnEditedSymbolsFileMisses) {
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  const std::string first = "int f(void) { return 3; }\n";
  const std::string moved = "int pad(void) { return 0; }\nint f(void) { return 3; }\n";
  struct Case {
    const char* tool;
    std::vector<std::string> form;
  };
  const std::vector<Case> cases = {
      {"gcc", {"-Wl,-Rsyms.o"}},
      {"gcc", {"-Wl,-R,syms.o"}},
      {"gcc", {"-Xlinker", "-Rsyms.o"}},
      {"gcc", {"-Xlinker", "-R", "-Xlinker", "syms.o"}},
      {"gcc", {"-Wl,--just-symbols=syms.o"}},
      {"gcc", {"-Wl,-just-symbols=syms.o"}},
      {"ld", {"-e", "main", "-Rsyms.o"}},
      {"ld", {"-e", "main", "-R", "syms.o"}},
      {"ld", {"-e", "main", "--just-symbols", "syms.o"}},
  };
  for (const Case& c : cases) {
    std::string shown = c.tool;
    for (const std::string& a : c.form) shown += " " + a;
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"-o", "app", "main.o"};
    args.insert(args.end(), c.form.begin(), c.form.end());
    object("syms", first);
    ASSERT_EQ(link(c.tool, args).exit_code, 0);
    ASSERT_TRUE(link(c.tool, args).cached);
    object("syms", moved);
    const Linked edited = link(c.tool, args);
    EXPECT_FALSE(edited.cached);
    EXPECT_EQ(edited.exit_code, 0) << edited.stderr_text;
    ASSERT_EQ(sh(std::string(c.tool) + " -o plain main.o" + shown.substr(shown.find(' '))), 0);
    EXPECT_EQ(read_all(work_ / "app"), read_all(work_ / "plain"));
  }
}

// A directory after "-R", or a name of nothing ("$ORIGIN/lib"), is a run-time search path: the
// link is cached. Should a file appear under that name, ld reads its symbols instead.
TEST_F(Linking, ARunTimePathAfterRIsCachedUntilAFileTakesItsName) {
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  object("f", "int f(void) { return 3; }\n");
  fs::create_directories(work_ / "rdir");
  for (const char* form : {"-Wl,-R,rdir", "-Wl,-R,$ORIGIN/lib", "-Wl,-Rlater"}) {
    SCOPED_TRACE(form);
    const std::vector<std::string> args = {"-o", "app", "main.o", "f.o", form};
    ASSERT_EQ(link("gcc", args).exit_code, 0);
    EXPECT_TRUE(link("gcc", args).cached);
  }
  // "later" now names an object, whose symbols the real link takes in place of the path.
  object("later", "int f(void) { return 4; }\n");
  fs::rename(work_ / "later.o", work_ / "later");
  const Linked now = link("gcc", {"-o", "app", "main.o", "f.o", "-Wl,-Rlater"});
  EXPECT_FALSE(now.cached);
  EXPECT_EQ(now.exit_code, 0) << now.stderr_text;
  ASSERT_EQ(sh("gcc -o plain main.o f.o -Wl,-Rlater"), 0);
  EXPECT_EQ(read_all(work_ / "app"), read_all(work_ / "plain"));
}

// The key holds the inputs as they were before the tool ran. An input edited while it runs may be
// read in either version, so such a run is replied to and nothing of it is kept. The tools here
// edit "main.o" once, when a "swap" file says so, and are otherwise the real ones.
TEST_F(Linking, AnInputEditedDuringTheLinkIsNotKept) {
  object("main", "int main(void) { return 1; }\n");
  object("other", "int main(void) { return 2; }\n");
  ASSERT_EQ(sh("cp main.o first.o"), 0);
  struct Case {
    const char* tool;
    std::string body;
    std::vector<std::string> args;
    std::string plain;
  };
  const std::string swap = "if [ -f swap ]; then rm swap; cp other.o main.o; fi\n";
  const std::string touch = "if [ -f swap ]; then rm swap; touch main.o; fi\n";
  const std::vector<Case> cases = {
      {"ld",
       swap + "exec /usr/bin/ld \"$@\"",
       {"-o", "app", "-e", "main", "main.o"},
       "ld -o plain -e main main.o"},
      {"ld",
       "/usr/bin/ld \"$@\" || exit $?\n" + touch,
       {"-o", "app", "-e", "main", "main.o"},
       "ld -o plain -e main main.o"},
      {"ar",
       swap + "exec /usr/bin/ar \"$@\"",
       {"rcsD", "app", "main.o"},
       "rm -f plain && ar rcsD plain main.o"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    const fs::path tool = home_.root() / ("bin" + std::to_string(i)) / c.tool;
    write_script(tool, c.body);
    ASSERT_EQ(sh("rm -f app && cp first.o main.o && touch swap"), 0);
    ASSERT_EQ(link(tool.native(), c.args).exit_code, 0);
    ASSERT_FALSE(fs::exists(work_ / "swap"));

    ASSERT_EQ(sh("rm -f app && cp first.o main.o"), 0);
    const Linked again = link(tool.native(), c.args);
    EXPECT_FALSE(again.cached);
    ASSERT_EQ(sh(c.plain), 0);
    EXPECT_EQ(read_all(work_ / "app"), read_all(work_ / "plain"));
    // A run that nothing disturbed is kept as before.
    link(tool.native(), c.args);
    EXPECT_TRUE(link(tool.native(), c.args).cached);
  }
}

} // namespace
} // namespace e2e
