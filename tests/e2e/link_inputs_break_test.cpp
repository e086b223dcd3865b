// Files a link reads that its line does not name: the members of a thin archive, the libraries
// the driver adds under the link mode the line leaves in force, the libraries a shared input
// needs or a script on the line names. Each case runs the real tools
// beside the daemon and compares what they give.
#include "link_fixture.hpp"

namespace e2e {
namespace {

class LinkInputs : public Linking {
protected:
  // Links `args` with gcc twice (the second a hit), runs `change`, then checks that the line
  // runs again and fails as the real link now does, with `message` in its stderr.
  void expect_fresh_failure(const std::vector<std::string>& args, const std::string& change,
                            const std::string& message) {
    const Linked first = link("gcc", args);
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    ASSERT_TRUE(link("gcc", args).cached);
    ASSERT_EQ(sh(change), 0);
    std::string plain = "gcc";
    for (const std::string& a : args) plain += " '" + (a == "app" ? std::string("plain") : a) + "'";
    ASSERT_NE(sh(plain + " 2>/dev/null"), 0);
    const Linked again = link("gcc", args);
    EXPECT_FALSE(again.cached);
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.stderr_text.find(message), std::string::npos) << again.stderr_text;
  }
};

// A thin archive holds only the headers and symbol table of its members; the linker reads each
// member's own file. A member rebuilt to the same size and symbols leaves the archive's bytes
// as they were, and the link must still see the new member.
TEST_F(Linking, AMemberOfAThinArchiveRebuiltMisses) {
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  const std::vector<std::vector<std::string>> forms = {
      {"main.o", "lib/libf.a"},
      {"main.o", "-Llib", "-lf"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.back());
    object("f", "int f(void) { return 1; }\n");
    ASSERT_EQ(sh("rm -rf lib && mkdir lib && ar rcT lib/libf.a f.o"), 0);
    std::vector<std::string> args = {"-o", "app"};
    args.insert(args.end(), form.begin(), form.end());
    ASSERT_EQ(link("gcc", args).exit_code, 0);
    ASSERT_TRUE(link("gcc", args).cached);
    ASSERT_EQ(sh("./app"), 1);

    const std::string archive = read_all(work_ / "lib/libf.a");
    object("f", "int f(void) { return 2; }\n");
    ASSERT_EQ(read_all(work_ / "lib/libf.a"), archive); // the archive itself is unchanged
    const Linked rebuilt = link("gcc", args);
    EXPECT_FALSE(rebuilt.cached);
    EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.stderr_text;
    EXPECT_EQ(sh("./app"), 2);
  }
}

// "-Wl,-Bstatic" left in force at the end of the line makes the linker take the static C
// library for the driver's own "-lc": a "libc.so" in a line directory is passed over, and a
// "libc.a" appearing in a later one is the one taken (here a file the linker rejects).
TEST_F(LinkInputs, TheDriversLibrariesAreFoundInTheLinkModeTheLineLeaves) {
  object("main", "int main(void) { return 0; }\n");
  ASSERT_EQ(sh("mkdir -p d1 d2 && cp main.o d1/libc.so"), 0);
  expect_fresh_failure({"-static-libgcc", "-o", "app", "main.o", "-Ld1", "-Ld2", "-Wl,-Bstatic"},
                       "echo 'not an archive' > d2/libc.a", "d2/libc.a");
}

// Linking against a shared library makes the linker read the libraries it needs, found here
// through its "$ORIGIN" run path, to check that they define what it uses: one that no longer
// does fails the real link.
TEST_F(LinkInputs, ALibraryASharedInputNeedsIsAnInput) {
  object("main", "int foo(void);\nint main(void) { return foo(); }\n");
  object("foo", "int bar(void);\nint foo(void) { return bar(); }\n", "-fPIC");
  object("bar", "int bar(void) { return 5; }\n", "-fPIC");
  object("other", "int other(void) { return 5; }\n", "-fPIC");
  ASSERT_EQ(sh("mkdir -p lib && gcc -shared -o lib/libbar.so bar.o && "
               "gcc -shared -o lib/libfoo.so foo.o -Llib -lbar '-Wl,-rpath,$ORIGIN'"),
            0);
  expect_fresh_failure({"-o", "app", "main.o", "lib/libfoo.so"},
                       "gcc -shared -o lib/libbar.so other.o", "undefined reference");
}

// A linker script named on the line may name a library with "-l"; the linker reads the file
// that resolves to, as it reads one named with "-l" on the line.
TEST_F(Linking, ALibraryAScriptOnTheLineNamesIsAnInput) {
  object("main", "int f(void);\nint main(void) { return f(); }\n");
  object("one", "int f(void) { return 1; }\n", "-fPIC");
  object("two", "int f(void) { return 2; }\n", "-fPIC");
  write_file(work_ / "libs.ld", "INPUT(-lf)\n");
  ASSERT_EQ(sh("mkdir -p lib && ar rcs lib/libf.a one.o"), 0);
  const std::vector<std::string> args = {"-o", "app", "main.o", "-Llib", "libs.ld"};
  const Linked first = link("gcc", args);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  ASSERT_EQ(sh("./app"), 1);

  ASSERT_EQ(sh("rm lib/libf.a && ar rcs lib/libf.a two.o"), 0);
  const Linked again = link("gcc", args);
  EXPECT_FALSE(again.cached);
  EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
  EXPECT_EQ(sh("./app"), 2);
}

} // namespace
} // namespace e2e
