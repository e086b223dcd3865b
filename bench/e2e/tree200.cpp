/*
 * Writes a CMake project of C++17 sources to disk: a core header, utility headers built on it,
 * modules that become static libraries, and a program that calls every module function. The text
 * of each module header, the CMake file and the link list grows in strings while the units are
 * written, and is saved once complete. Random picks come from one generator seeded by the options,
 * so adding, removing or moving a draw changes the text generated after it.
 */
#include "tree200.hpp"

#include <fmt/format.h>

#include "seeded_rng.hpp"
#include "testing/files.hpp"

#include <string>

namespace e2e_bench {

namespace fs = std::filesystem;

namespace {

using Rng = kestrum_test_client::SeededRng;

void write(const fs::path& p, const std::string& text) {
  kestrum_testing::write_file(p, text);
}

// Bounds both the loop that writes these headers and the draws that pick one, so each utility
// header a unit includes exists.
constexpr int kUtilHeaders = 12;
// The draws index this with a literal 8, so both must change together.
constexpr const char* kStd[] = {"<vector>", "<string>",   "<map>",           "<algorithm>",
                                "<memory>", "<optional>", "<unordered_map>", "<sstream>"};

} // namespace

void generate_tree200(const fs::path& root, const Tree200Options& o) {
  Rng rng(o.seed);
  // The core header asks for a header that exists and for one that does not, as feature checks
  // of real projects do.
  write(root / "include/core/config.h", "#pragma once\n#define CORE_ID_BITS 64\n");
  // The quoted probe finds config.h beside this header; the angle-bracket one searches the include
  // path, where nothing is generated under that name.
  write(root / "include/core/types.h",
        "#pragma once\n#include <cstdint>\n#include <string>\n#include <vector>\n"
        "#if __has_include(\"config.h\")\n#include \"config.h\"\n#endif\n"
        "#if __has_include(<core/optional_extras.h>)\n#include <core/optional_extras.h>\n#endif\n"
        "namespace core {\nusing Id = std::uint64_t;\nstruct Item { Id id; std::string name; "
        "std::vector<int> values; };\n}\n");
  for (int h = 0; h < kUtilHeaders; ++h) {
    std::string t = "#pragma once\n#include \"core/types.h\"\n";
    t += fmt::format("#include {}\n#include {}\n", kStd[rng.below(8)], kStd[rng.below(8)]);
    // A namespace per header keeps scale and weight from clashing when a unit includes several.
    t +=
        fmt::format("namespace util{} {{\ntemplate <typename T> T scale(T v) {{ return v * {} + "
                    "{}; }}\ninline int weight(const core::Item& i) {{ return int(i.values.size()) "
                    "* {}; }}\n}}\n",
                    h, 1 + rng.below(9), rng.below(100), 1 + rng.below(7));
    write(root / fmt::format("include/util/u{}.h", h), t);
  }
  std::string cmake = "cmake_minimum_required(VERSION 3.25)\nproject(tree200 CXX)\n"
                      "set(CMAKE_CXX_STANDARD 17)\ninclude_directories(include)\n";
  std::string libs;
  for (int m = 0; m < o.modules; ++m) {
    // The namespace stays open so that the unit loop can append one declaration per function.
    std::string mh = fmt::format("#pragma once\n#include \"core/types.h\"\n#include "
                                 "\"util/u{}.h\"\n#include <map>\nnamespace mod{} {{\n",
                                 rng.below(kUtilHeaders), m);
    std::string sources;
    for (int u = 0; u < o.units_per_module; ++u) {
      mh += fmt::format("int f{}(const std::vector<core::Item>& items);\n", u);
      std::string src = fmt::format("#include \"mod{0}/mod{0}.h\"\n", m);
      for (int k = 0; k < 3; ++k)
        src += fmt::format("#include \"util/u{}.h\"\n", rng.below(kUtilHeaders));
      // std::sort needs <algorithm> whatever the draw gives; std::map arrives through the module
      // header.
      src += fmt::format("#include {}\n#include <algorithm>\n", kStd[rng.below(8)]);
      src += fmt::format("namespace mod{} {{\nint f{}(const std::vector<core::Item>& items) {{\n",
                         m, u);
      src += "  std::map<std::string, int> seen;\n  std::vector<int> all;\n";
      // Appended as is, so braces are single; text passed through fmt::format doubles them.
      src += "  for (const auto& i : items) {\n    seen[i.name] += int(i.values.size());\n"
             "    all.insert(all.end(), i.values.begin(), i.values.end());\n  }\n";
      src += fmt::format("  std::sort(all.begin(), all.end());\n  int s = {};\n", rng.below(1000));
      src += "  for (const auto& [k, v] : seen) s += v * int(k.size());\n";
      // For main's one item, draws of 10 and 20 return 10 + 3 (three values times a one-letter
      // name) + 3 (largest value) + 20 = 36.
      src += fmt::format("  return s + (all.empty() ? 0 : all.back()) + {};\n}}\n}}\n",
                         rng.below(1000));
      write(root / fmt::format("src/mod{}/f{}.cpp", m, u), src);
      sources += fmt::format(" src/mod{}/f{}.cpp", m, u);
    }
    mh += "}\n";
    write(root / fmt::format("include/mod{0}/mod{0}.h", m), mh);
    cmake += fmt::format("add_library(mod{} STATIC{})\n", m, sources);
    libs += fmt::format(" mod{}", m);
  }
  std::string main_src = "#include <cstdio>\n";
  for (int m = 0; m < o.modules; ++m) main_src += fmt::format("#include \"mod{0}/mod{0}.h\"\n", m);
  // vector and core::Item come in through the module headers, so main.cpp compiles only with at
  // least one module.
  main_src +=
      "int main() {\n  std::vector<core::Item> items{{1, \"a\", {3, 1, 2}}};\n  int s = 0;\n";
  for (int m = 0; m < o.modules; ++m)
    for (int u = 0; u < o.units_per_module; ++u)
      main_src += fmt::format("  s += mod{}::f{}(items);\n", m, u);
  main_src += "  std::printf(\"%d\\n\", s);\n}\n";
  write(root / "src/main.cpp", main_src);
  // The benchmark picks out the executable by the file name app when comparing outputs.
  cmake += fmt::format("add_executable(app src/main.cpp)\ntarget_link_libraries(app{})\n", libs);
  write(root / "CMakeLists.txt", cmake);
}

} // namespace e2e_bench
