#include "kestrum-daemon/toolchain/option_inputs.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_compiler::CompilerFamily;
using kestrum_core::NormalizedPath;
using Strings = std::vector<std::string>;

// The file names the real gcc 12 and clang 14 report reading ("profile count data file not
// found", "Could not read profile") for an object /w/out/x.o.
TEST(OptionInputs, NamedFilesResolvedAsTheCompilerReadsThem) {
  struct Row {
    Strings args;
    Strings files;
    CompilerFamily family = CompilerFamily::Gcc;
  };
  const std::vector<Row> rows = {
      {{"-c", "a.c", "-O2"}, {}},
      {{"-fprofile-use"}, {"/w/out/x.gcda"}},
      {{"-fprofile-use", "-fprofile-dir=/pd"}, {"/pd/#w#out#x.gcda"}},
      {{"-fprofile-use=p"}, {"/w/p/#w#out#x.gcda"}},
      {{"-fprofile-use=p.profdata"}, {"/w/p.profdata"}, CompilerFamily::Clang},
      {{"-fprofile-use=pdir"}, {"/w/pdir/default.profdata"}, CompilerFamily::Clang},
      {{"-fprofile-use"}, {"/w/default.profdata"}, CompilerFamily::Clang},
      {{"-fprofile-instr-use=/prof/x.profdata"}, {"/prof/x.profdata"}},
      {{"-fprofile-sample-use=s.prof", "-fauto-profile=a.afdo"}, {"/w/s.prof", "/w/a.afdo"}},
      {{"-fauto-profile"}, {"/w/fbdata.afdo"}},
      {{"-specs=my.specs", "--specs=other.specs", "--specs", "third.specs"},
       {"/w/my.specs", "/w/other.specs", "/w/third.specs"},
       CompilerFamily::Clang},
      // gcc searches its library directories first: the context builder asks it.
      {{"-specs=my.specs", "--specs", "third.specs", "-imacros", "m.h"}, {"/w/m.h"}},
      {{"--config", "c.cfg", "--config=/etc/d.cfg"}, {"/etc/d.cfg"}},
      {{"--config", "./c.cfg", "--config=d.cfg"}, {"/w/c.cfg"}},
      {{"-fplugin=./plug.so"}, {"/w/plug.so"}},
      {{"-fsanitize-ignorelist=ign.txt", "-fsanitize-blacklist=../bl.txt"},
       {"/w/ign.txt", "/bl.txt"}},
      // clang 14 reads each of these ("no such file or directory" when it is missing).
      {{"-fpass-plugin=/p/pass.so", "-fprofile-list=list.txt", "-fprofile-remapping-file=r.map"},
       {"/p/pass.so", "/w/list.txt", "/w/r.map"},
       CompilerFamily::Clang},
      {{"-fxray-always-instrument=a.txt", "-fxray-never-instrument=n.txt", "-fxray-attr-list=l"},
       {"/w/a.txt", "/w/n.txt", "/w/l"},
       CompilerFamily::Clang},
      {{"-fsanitize-coverage-allowlist=al", "-fsanitize-coverage-ignorelist=il",
        "-fsanitize-coverage-whitelist=wl", "-fsanitize-coverage-blacklist=bl"},
       {"/w/al", "/w/il", "/w/wl", "/w/bl"},
       CompilerFamily::Clang},
      {{"-include-pch", "pre.h.pch", "-imacros", "m.h", "-imacrosn.h"},
       {"/w/pre.h.pch", "/w/m.h", "/w/n.h"}},
      // Module files by CMake's form (the name before the first "="), and bare; bitcode
      // libraries handed to the front end.
      {{"-fmodule-file=M=m.pcm", "-fmodule-file=/p/n.pcm", "-fmodule-file=a.b=x=y.pcm"},
       {"/w/m.pcm", "/p/n.pcm", "/w/x=y.pcm"},
       CompilerFamily::Clang},
      {{"-Xclang", "-mlink-bitcode-file", "-Xclang", "lib.bc", "-Xclang", "-mlink-builtin-bitcode",
        "-Xclang", "/l/b.bc"},
       {"/w/lib.bc", "/l/b.bc"},
       CompilerFamily::Clang},
      // Named twice: listed once.
      {{"-specs=my.specs", "-specs=./my.specs"}, {"/w/my.specs"}, CompilerFamily::Clang},
      // Without a value there is no file.
      {{"-fprofile-use=", "-specs=", "--config"}, {}},
  };
  const NormalizedPath output("/w/out/x.o");
  auto is_dir = [](const NormalizedPath& p) { return p.path() == "/w/pdir"; };
  for (const auto& r : rows) {
    Strings got;
    for (const auto& p : option_input_files(r.args, "/w", output, r.family, is_dir))
      got.push_back(p.path());
    EXPECT_EQ(got, r.files) << ::testing::PrintToString(r.args);
  }
}

} // namespace
} // namespace kestrum_daemon::toolchain
