/*
 * Writes a small C and C++ project to disk, with a build.ninja to compile it, and returns the
 * object paths a caller needs to check the results. Each unit's index decides its compiler and
 * whether it includes config.h, while one random stream supplies the constants in the sources. The
 * same index rules shape both the sources and the build file, so the two must change together. The
 * build file and config.h can each be rewritten later without touching the sources.
 */
#include "tree_generator.hpp"

#include <fmt/format.h>

#include "seeded_rng.hpp"
#include "testing/files.hpp"

namespace e2e {

namespace {

using Rng = kestrum_test_client::SeededRng;

void write(const fs::path& p, const std::string& text) {
  kestrum_testing::write_file(p, text);
}

bool includes_config(std::size_t i) {
  return i % 2 == 0;
}

// Each command's stdout, stderr and exit code go beside its output; the exit code stays the
// command's, so the build fails where the tool failed.
constexpr const char* kCapture =
    "> $out.stdout 2> $out.stderr; rc=$$?; echo $$rc > $out.rc; exit $$rc";

} // namespace

// Reads only the root from the tree, so the options must be those it was generated with, or the
// build file names the wrong units. An empty launcher leaves plain tool commands.
void write_build_file(const Tree& tree, const TreeOptions& o, const std::string& launcher) {
  std::string n;
  n += fmt::format("launcher = {}\n", launcher);
  n += "cflags = -O1 -Wall -Iinclude\n";
  n += fmt::format("cxxflags = -O1 -Wall -Iinclude {}\n\n", o.cxx_defines);
  const auto rule = [&](const char* name, const std::string& cmd, bool depfile) {
    n += fmt::format("rule {}\n  command = {} {}\n", name, cmd, kCapture);
    if (depfile) n += "  depfile = $out.d\n";
    n += "\n";
  };
  rule("cc", "$launcher gcc $cflags -MD -MF $out.d -c $in -o $out", true);
  rule("cc_clang", "$launcher clang $cflags -MD -MF $out.d -c $in -o $out", true);
  rule("cxx", "$launcher g++ $cxxflags -MD -MF $out.d -c $in -o $out", true);
  rule("cxx_debug", "$launcher g++ -g $cxxflags -MD -MF $out.d -c $in -o $out", true);
  // Removes the old archive first because ar rcs would keep members that are no longer listed. The
  // output capture applies to ar alone, the last command of the chain.
  rule("archive", "rm -f $out && $launcher ar rcs $out $in", false);
  rule("link", "$launcher g++ $in -o $out", false);
  std::string lib_objects, app_objects;
  for (std::size_t i = 0; i < o.c_units; ++i) {
    const char* r = i % 2 == 1 ? "cc_clang" : "cc";
    n += fmt::format("build out/lib/c{0}.o: {1} lib/c{0}.c\n", i, r);
    lib_objects += fmt::format(" out/lib/c{}.o", i);
  }
  n += "build out/lib/warn.o: cc lib/warn.c\n";
  lib_objects += " out/lib/warn.o";
  // Left out of lib_objects, so the archive and the executable don't depend on the unit that
  // fails.
  n += "build out/lib/bad.o: cc lib/bad.c\n";
  for (std::size_t i = 0; i < o.cxx_units; ++i) {
    n += fmt::format("build out/app/p{0}.o: {1} app/p{0}.cpp\n", i, i == 0 ? "cxx_debug" : "cxx");
    app_objects += fmt::format(" out/app/p{}.o", i);
  }
  n += "build out/app/main.o: cxx app/main.cpp\n";
  app_objects += " out/app/main.o";
  n += fmt::format("build out/lib/libutil.a: archive{}\n", lib_objects);
  // The library follows the objects because the linker takes from an archive only what earlier
  // inputs still need.
  n += fmt::format("build out/bin/app: link{} out/lib/libutil.a\n", app_objects);
  // Nothing depends on bad.o, so it has to be named here to be built at all.
  n += "default out/bin/app out/lib/bad.o\n";
  write(tree.root / "build.ninja", n);
}

// Both macros follow the level: 3 gives LEVEL 3 and a SCALE factor of 5. Passing the current level
// again changes nothing in the text.
void edit_config_header(const Tree& tree, int level) {
  write(tree.root / "include" / "config.h",
        fmt::format("#pragma once\n#define LEVEL {}\n#define SCALE(x) ((x) * {})\n", level,
                    level + 2));
}

Tree generate_tree(const fs::path& root, const TreeOptions& o) {
  Rng rng(o.seed);
  Tree t;
  t.root = root;
  edit_config_header(t, 1 + rng.below(9));
  // The C++ units call functions compiled as C, so without extern "C" their mangled names would
  // not link.
  std::string shared = "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
  for (std::size_t i = 0; i < o.c_units; ++i) shared += fmt::format("int c{}(int x);\n", i);
  shared += "int warn_unit(int x);\n#ifdef __cplusplus\n}\n#endif\n";
  write(root / "include" / "shared.h", shared);

  for (std::size_t i = 0; i < o.c_units; ++i) {
    std::string src = "#include \"shared.h\"\n";
    if (includes_config(i))
      src += "#include \"config.h\"\n";
    else
      src += "#define SCALE(x) ((x) + 1)\n#define LEVEL 0\n";
    src += fmt::format("static int table[] = {{{}, {}, {}, {}}};\n", rng.below(100), rng.below(100),
                       rng.below(100), rng.below(100));
    // The mask keeps the table index within 0 to 3, whatever x is.
    src += fmt::format("int c{}(int x) {{ return SCALE(x) * {} + table[x & 3] + LEVEL; }}\n", i,
                       1 + rng.below(50));
    write(root / "lib" / fmt::format("c{}.c", i), src);
    const std::string obj = fmt::format("out/lib/c{}.o", i);
    t.objects.push_back(obj);
    if (includes_config(i)) t.includers.push_back(obj);
  }
  write(
      root / "lib" / "warn.c",
      "#include \"shared.h\"\nint warn_unit(int x) {\n  int unused = x * 3;\n  return x + 1;\n}\n");
  t.objects.push_back("out/lib/warn.o");
  write(root / "lib" / "bad.c", "#include \"shared.h\"\nint bad(int x) { return x +; }\n");
  t.failing_object = "out/lib/bad.o";

  std::string main_src = "#include <cstdio>\n#include \"shared.h\"\n";
  for (std::size_t i = 0; i < o.cxx_units; ++i) {
    std::string src = "#include <vector>\n#include <numeric>\n#include \"shared.h\"\n";
    // The shifted index makes odd C++ units include config.h, whereas among C units the even ones
    // do.
    if (includes_config(i + 1))
      src += "#include \"config.h\"\n";
    else
      src += "#define LEVEL 0\n";
    src += "#ifndef VARIANT\n#define VARIANT 0\n#endif\n";
    src += fmt::format("int p{}(int n) {{\n  std::vector<int> v(n + {});\n", i, rng.below(20));
    src += "  std::iota(v.begin(), v.end(), VARIANT + LEVEL);\n";
    // Wraps when there are more C++ units than C units; c_units must not be zero if any C++ unit
    // exists.
    src += fmt::format("  return std::accumulate(v.begin(), v.end(), 0) + c{}(n);\n}}\n",
                       i % o.c_units);
    write(root / "app" / fmt::format("p{}.cpp", i), src);
    const std::string obj = fmt::format("out/app/p{}.o", i);
    t.objects.push_back(obj);
    t.cxx_objects.push_back(obj);
    if (includes_config(i + 1)) t.includers.push_back(obj);
    main_src += fmt::format("int p{}(int n);\n", i);
  }
  main_src += "int main() {\n  int s = warn_unit(1);\n";
  for (std::size_t i = 0; i < o.cxx_units; ++i) main_src += fmt::format("  s += p{}({});\n", i, i);
  main_src += "  std::printf(\"%d\\n\", s);\n  return 0;\n}\n";
  write(root / "app" / "main.cpp", main_src);
  t.objects.push_back("out/app/main.o");
  t.cxx_objects.push_back("out/app/main.o");
  // Counted after the last push; the defaults give 5 + 1 + 4 + 1 = 11, without bad.o.
  t.cacheable_compiles = t.objects.size();
  write_build_file(t, o, "");
  return t;
}

} // namespace e2e
