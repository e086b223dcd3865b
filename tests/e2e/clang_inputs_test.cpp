// Files Clang reads that its depfile does not name: the module files a line names (CMake's
// "-fmodule-file=NAME=PATH", also inside a response file, and the bare "-fmodule-file=PATH"), the
// folders it takes module files from by name (-fprebuilt-module-path), the bitcode libraries its
// front end links in, and the ".pch" its driver takes beside a force-included header. Each row is
// a real pair played through the daemon (see pair_play.hpp): the file changes or appears, and the
// line through the daemon gives what the plain line gives.
#include "pair_play.hpp"

namespace e2e {
namespace {

class ClangInputs : public PairPlay {};

// A module whose constant the importer folds into its object.
std::string module_source(int value) {
  return "printf 'export module M;\\nexport constexpr int kValue = " + std::to_string(value) +
         ";\\n' > m.cppm";
}
const std::string kImporter = "printf 'import M;\\nint use() { return kValue; }\\n' > u.cpp";
const std::string kPrecompile = "clang++ -std=c++20 --precompile m.cppm -o ";

// A bitcode library whose code the front end links into the object it compiles.
std::string bitcode(int value) {
  return "printf 'int lib(void) { return " + std::to_string(value) +
         "; }\\n' > lib.c && clang -c -emit-llvm lib.c -o lib.bc";
}
const std::string kBitcodeUser =
    "printf 'int lib(void);\\nint f(void) { return lib(); }\\n' > bu.c";

TEST_F(ClangInputs, ModuleAndBitcodeFilesTheLineNamesAreInputs) {
  const std::string named = module_source(1) + " && " + kPrecompile + "m.pcm && " + kImporter;
  const std::string renamed = module_source(2) + " && " + kPrecompile + "m.pcm";
  const std::string prebuilt = "mkdir -p early late && " + module_source(1) + " && " + kPrecompile +
                               "late/M.pcm && " + kImporter;
  const auto import_line = [](std::vector<std::string> options) {
    options.insert(options.begin(), "-std=c++20");
    for (const char* a : {"-c", "u.cpp", "-o", "u.o"}) options.emplace_back(a);
    return options;
  };
  const auto bitcode_line = [](const char* option) {
    return std::vector<std::string>{"-O2", "-Xclang", option, "-Xclang", "lib.bc",
                                    "-c",  "bu.c",    "-o",   "bu.o"};
  };
  const std::vector<std::string> folders =
      import_line({"-fprebuilt-module-path=early", "-fprebuilt-module-path=late"});
  std::vector<Row> rows;
  const std::pair<const char*, std::string> named_by[] = {
      {"-fmodule-file=M=m.pcm", named},
      {"-fmodule-file=m.pcm", named},
      {"@u.modmap", named + " && printf -- '-fmodule-file=M=m.pcm\\n' > u.modmap"},
  };
  for (const auto& [option, setup] : named_by)
    rows.push_back({std::string("clang++ ") + option + ", the module rebuilt", Via::Compile,
                    "clang++", import_line({option}), "u.o", setup, renamed});
  // Which file a folder gives is the source's to say: such a line is not kept.
  rows.push_back({"clang++ -fprebuilt-module-path, the module rebuilt",
                  Via::Compile,
                  "clang++",
                  folders,
                  "u.o",
                  prebuilt,
                  module_source(2) + " && " + kPrecompile + "late/M.pcm",
                  {},
                  {},
                  false});
  rows.push_back({"clang++ -fprebuilt-module-path, a module appearing in an earlier folder",
                  Via::Compile,
                  "clang++",
                  folders,
                  "u.o",
                  prebuilt,
                  module_source(3) + " && " + kPrecompile + "early/M.pcm",
                  {},
                  {},
                  false});
  for (const char* option : {"-mlink-bitcode-file", "-mlink-builtin-bitcode"})
    rows.push_back({std::string("clang -Xclang ") + option + ", the library rebuilt", Via::Compile,
                    "clang", bitcode_line(option), "bu.o", bitcode(1) + " && " + kBitcodeUser,
                    bitcode(2)});
  // A control: a module file rewritten with the same bytes changes nothing.
  rows.push_back({"clang++ -fmodule-file=M=m.pcm, the module rebuilt alike",
                  Via::Compile,
                  "clang++",
                  import_line({"-fmodule-file=M=m.pcm"}),
                  "u.o",
                  named,
                  kPrecompile + "m.pcm",
                  {},
                  {},
                  true,
                  false});
  play(rows);
}

// Clang's driver compiles with "X.pch" (else "X.gch") in place of a force include X: one that
// appears, built from other bytes than X holds now, fails the plain line.
TEST_F(ClangInputs, APrecompiledHeaderAppearingBesideAForceIncludeIsTaken) {
  const std::string setup = "printf 'int fromh = 1;\\n' > f.h && printf 'int use(void) { return "
                            "fromh; }\\n' > u.c";
  // Built from a header of another size, then the header put back as it was, time and all.
  const auto stale = [](const std::string& ext) {
    return "cp -p f.h f.h.orig && printf 'int fromh = 22;\\n' > f.h && clang -x c-header f.h -o "
           "f.h" +
           ext + " && cp -p f.h.orig f.h";
  };
  const std::vector<std::string> line{"-include", "f.h", "-c", "u.c", "-o", "u.o"};
  play({
      {"clang -include f.h, a stale f.h.pch appearing", Via::Compile, "clang", line, "u.o", setup,
       stale(".pch")},
      {"clang -include f.h, a stale f.h.gch appearing", Via::Compile, "clang", line, "u.o", setup,
       stale(".gch")},
      {"clang -include f.h, an unrelated file appearing",
       Via::Compile,
       "clang",
       line,
       "u.o",
       setup,
       "printf 'x' > f.h.txt",
       {},
       {},
       true,
       false},
  });
}

} // namespace
} // namespace e2e
