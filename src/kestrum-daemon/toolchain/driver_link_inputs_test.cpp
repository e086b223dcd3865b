/*
 * Exercises the reduction of a link line to its mode options, the choice of a linker from them,
 * and the probing of real drivers. The first tests compare word lists and start no process. The
 * later ones look up gcc or clang on the machine, ask it for a dummy link and check the files that
 * come back, passing over a driver that is not installed. The cache test depends on its order of
 * calls, since its size checks add up the answers kept by the lookups before them.
 */
#include "kestrum-daemon/toolchain/driver_link_inputs.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using Words = std::vector<std::string>;

// The slash in front of the name makes this match a whole last path component: "/usr/lib/Scrt1.o"
// does not count as "crt1.o", which the -static check below relies on.
bool has_file_named(const Words& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return f.ends_with("/" + std::string(name)); });
}

// The words left out of the expected list are the output, the object, -O2, -lfoo, -g and
// "-Wl,-z,now": they vary from link to link without changing what the driver adds.
TEST(LinkModeOptions, TheOptionsThatChangeWhatADriverAdds) {
  const Words line = {"-o",
                      "app",
                      "main.o",
                      "-m32",
                      "-B",
                      "tools/",
                      "-Bother",
                      "--sysroot=/s",
                      "-static",
                      "-O2",
                      "-lfoo",
                      "-L.",
                      "-fuse-ld=gold",
                      "-stdlib=libc++",
                      "-nostdlib",
                      "-shared",
                      "-pie",
                      "-no-pie",
                      "-nostartfiles",
                      "-rtlib=compiler-rt",
                      "-Wl,-z,now",
                      "-Wl,-Lwl",
                      "-L",
                      "sep",
                      "-static-libgcc",
                      "-nodefaultlibs",
                      "--target=x86_64-linux-gnu",
                      "-fsanitize=address",
                      "-pthread",
                      "-g"};
  // Order and spelling are kept, so "-B", "tools/" stays two words while "-Bother" stays one; a
  // value torn from its option would be read as an input.
  EXPECT_EQ(link_mode_options(line), (Words{"-m32",
                                            "-B",
                                            "tools/",
                                            "-Bother",
                                            "--sysroot=/s",
                                            "-static",
                                            "-L.",
                                            "-fuse-ld=gold",
                                            "-stdlib=libc++",
                                            "-nostdlib",
                                            "-shared",
                                            "-pie",
                                            "-no-pie",
                                            "-nostartfiles",
                                            "-rtlib=compiler-rt",
                                            "-Wl,-Lwl",
                                            "-L",
                                            "sep",
                                            "-static-libgcc",
                                            "-nodefaultlibs",
                                            "--target=x86_64-linux-gnu",
                                            "-fsanitize=address",
                                            "-pthread"}));
}

// A directory handed to the linker is searched for the libraries the driver adds, whichever way
// the line spells it; other linker arguments are no mode options.
TEST(LinkModeOptions, LibraryDirectoriesHandedToTheLinker) {
  // Each pair is a line and its expected mode options. The linker's spellings come down to
  // "-Wl,-LDIR", even when option and directory sit in separate words, as in "-Wl,-L" then
  // "-Wl,wl". A directory with a comma keeps the -Xlinker form, because the driver splits -Wl
  // arguments at commas. The driver's own "-L", "c" is left as written, and a "-L" followed by an
  // empty directory yields nothing.
  const std::vector<std::pair<Words, Words>> cases = {
      {{"-Wl,-Lwl"}, {"-Wl,-Lwl"}},
      {{"-Wl,-L,wl"}, {"-Wl,-Lwl"}},
      {{"-Wl,-L", "-Wl,wl"}, {"-Wl,-Lwl"}},
      {{"-Wl,--library-path=wl,-z,now"}, {"-Wl,-Lwl"}},
      {{"-Wl,--library-path,wl"}, {"-Wl,-Lwl"}},
      {{"-Xlinker", "-Lwl"}, {"-Wl,-Lwl"}},
      {{"-Xlinker", "-L", "-Xlinker", "wl"}, {"-Wl,-Lwl"}},
      {{"--for-linker", "-L", "--for-linker", "wl"}, {"-Wl,-Lwl"}},
      {{"-Xlinker", "-Lwith,comma"}, {"-Xlinker", "-Lwith,comma"}},
      {{"-Wl,-La,-Lb", "-L", "c"}, {"-Wl,-La", "-Wl,-Lb", "-L", "c"}},
      // Values of other options are no directories.
      {{"-Wl,-soname,-Lx", "-Xlinker", "-rpath", "-Xlinker", "-Ly"}, {}},
      {{"-Wl,-z,now", "-Xlinker", "--as-needed", "-Wl,-L,"}, {}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line.front());
    EXPECT_EQ(link_mode_options(line), expected);
  }
}

// The linker takes the driver's own libraries (after everything on the line) in the mode the
// line's linker arguments leave in force, so those arguments are asked with.
TEST(LinkModeOptions, LinkModeFlagsHandedToTheLinker) {
  // The push and pop flags must survive together with what lies between them: after
  // "--push-state,-Bstatic,-lfoo,--pop-state" the linker is back in its earlier mode, and losing
  // the pop would have the driver's libraries looked up as static. The -lfoo in the middle is
  // dropped, and each flag comes back as a -Wl word of its own, in line order.
  const std::vector<std::pair<Words, Words>> cases = {
      {{"-Wl,-Bstatic"}, {"-Wl,-Bstatic"}},
      {{"-Xlinker", "-static"}, {"-Wl,-static"}},
      {{"-Wl,-Bstatic,-lfoo,-Bdynamic"}, {"-Wl,-Bstatic", "-Wl,-Bdynamic"}},
      {{"-Wl,--push-state,-Bstatic,-lfoo,--pop-state"},
       {"-Wl,--push-state", "-Wl,-Bstatic", "-Wl,--pop-state"}},
      {{"-Wl,-Ld,-dn"}, {"-Wl,-Ld", "-Wl,-dn"}},
      // Values of other options are no flags.
      {{"-Wl,-soname,-Bstatic", "-Xlinker", "-z", "-Xlinker", "-static"}, {}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line.front());
    EXPECT_EQ(link_mode_options(line), expected);
  }
}

// collect2 runs "ld.NAME" for the last -fuse-ld of the line that GCC knows.
TEST(ChosenGnuLinker, TheLastFuseLdOfTheLine) {
  // An unknown last name gives none rather than falling back to the earlier lld, and options other
  // than -fuse-ld are passed over.
  const std::vector<std::pair<Words, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"-fuse-ld=lld"}, "ld.lld"},
      {{"-fuse-ld=gold", "-fuse-ld=bfd"}, "ld.bfd"},
      {{"-fuse-ld=mold"}, "ld.mold"},
      {{"-fuse-ld=lld", "-fuse-ld=other"}, std::nullopt},
      {{"-B", "bin/", "-m32"}, std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    // The first case is an empty line, on which back() would be undefined, hence the check.
    SCOPED_TRACE(line.empty() ? "" : line.back());
    EXPECT_EQ(chosen_gnu_linker(line), expected);
  }
}

// The real drivers of this machine: what they add is found, and follows the link mode.
TEST(DriverLinkInputs, RealDriversAddStartFilesLibrariesAndTheirLinker) {
  kestrum_compiler::library_search::DefaultDirsCache dirs;
  for (const char* name : {"gcc", "clang"}) {
    auto driver = platform::resolve_program(name, std::nullopt, std::nullopt);
    // A machine with just one of the two drivers still tests that one.
    if (!driver) continue;
    SCOPED_TRACE(*driver);
    auto plain = probe_driver_link_inputs(*driver, {}, "/", nullptr, dirs);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // Scrt1.o and crtbeginS.o are the start files of position-independent executables, so this
    // expects drivers that build those by default. With glibc, libc.so is a linker script, and
    // finding libc.so.6 shows that the script was followed to the library it names.
    for (const char* f : {"Scrt1.o", "crti.o", "crtbeginS.o", "crtn.o", "libc.so.6"})
      EXPECT_TRUE(has_file_named(*plain, f)) << f;
    // The linker may be listed as plain "ld", under a target prefix such as "x86_64-linux-gnu-ld",
    // or as "ld.bfd".
    EXPECT_TRUE(std::any_of(plain->begin(), plain->end(), [](const std::string& f) {
      return f.ends_with("/ld") || f.ends_with("-ld") || f.ends_with(".bfd");
    })) << "the linker the driver runs";
    for (const std::string& f : *plain) EXPECT_TRUE(f.starts_with('/')) << f;

    // With -nostdlib both the start files and the C library must vanish from the answer, which
    // shows that the mode options reach the driver.
    auto bare = probe_driver_link_inputs(*driver, {"-nostdlib"}, "/", nullptr, dirs);
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_FALSE(has_file_named(*bare, "crti.o"));
    EXPECT_FALSE(has_file_named(*bare, "libc.so.6"));

    // A static link swaps Scrt1.o for crt1.o and the shared C library for libc.a, so this part
    // needs the static C library installed.
    auto fixed = probe_driver_link_inputs(*driver, {"-static"}, "/", nullptr, dirs);
    ASSERT_TRUE(fixed.has_value()) << fixed.error();
    EXPECT_TRUE(has_file_named(*fixed, "crt1.o"));
    EXPECT_TRUE(has_file_named(*fixed, "libc.a"));
  }
}

TEST(DriverLinkInputs, AskedOncePerDriverModeAndEnvironment) {
  auto driver = platform::resolve_program("gcc", std::nullopt, std::nullopt);
  if (!driver) GTEST_SKIP() << "no gcc";
  kestrum_compiler::library_search::DefaultDirsCache dirs;
  DriverInputsCache cache;
  const Words a = {"-o", "app", "main.o", "-O2"};
  const Words b = {"-o", "other", "x.o", "y.o", "-g"};
  const Words c = {"-o", "app", "main.o", "-static"};
  auto first = cache.lookup(*driver, a, "/", nullptr, dirs);
  ASSERT_TRUE(first.has_value());
  // The inputs, the output, -O2 against -g and the working directory all differ here, yet the
  // answer is shared, so the size stays at 1.
  EXPECT_EQ(cache.lookup(*driver, b, "/tmp", nullptr, dirs), first) << "no mode option differs";
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.lookup(*driver, c, "/", nullptr, dirs), first);
  // The same arguments under another environment are a separate question: one answer for a and b,
  // one for -static and one for this environment make 3.
  const EnvList env{{"PATH", "/usr/bin:/bin"}, {"LIBRARY_PATH", "/usr/lib"}};
  ASSERT_TRUE(cache.lookup(*driver, a, "/", &env, dirs).has_value());
  EXPECT_EQ(cache.size(), 3u);

  // A program that prints no link command must give an error, not an empty list that would pass
  // for "adds nothing".
  auto failing = cache.lookup("/bin/false", a, "/", nullptr, dirs);
  EXPECT_FALSE(failing.has_value());
}

} // namespace
} // namespace kestrum_daemon::toolchain
