// What a tool reads beyond its line and the files its dependency list names: the variables its
// manual names, the programs and configuration files its driver finds by name, and the
// directives that make a compiler compare files. Each row is a real pair played through the
// daemon (see pair_play.hpp); controls show equal lines still hit.
#include "pair_play.hpp"

namespace e2e {
namespace {

class ToolEnv : public PairPlay {};

// A library whose constructor writes a line to standard error in every program it is loaded in.
const std::string kPreload =
    "printf '#include <stdio.h>\\n__attribute__((constructor)) static void hello(void) { "
    "fputs(\"preloaded\\\\n\", stderr); }\\n' > pre.c && gcc -shared -fPIC -o pre.so pre.c";
const std::string kSource = "printf 'int f(int x) { return x * 3; }\\n' > a.c";
// A call without its declaration: gcc warns, and suggests the include as a fix-it.
const std::string kFixit = "printf 'int main(void) { printf(\"x\"); return 0; }\\n' > a.c";
// Links are keyed by content alone: each row directory's object is its own.
const std::string kMain =
    R"x(printf 'const char *where = "%s";\nint main(void) { return 0; }\n' "$(basename "$PWD")" )x"
    R"x(> m.c && gcc -c m.c -o m.o)x";
const std::vector<std::string> kCompile{"-c", "a.c", "-o", "a.o"};
const std::vector<std::string> kLdLine{"-o", "app", "m.o", "-e", "main"};
const std::vector<std::string> kDriverLld{"-fuse-ld=lld", "-o", "app", "m.o"};
const std::vector<std::string> kDriverLine{"-o", "app", "m.o"};

EnvPairs one(const char* name, const std::string& value) {
  return {{name, value}};
}

TEST_F(ToolEnv, TheVariablesTheToolsReadAreInTheKey) {
  const EnvPairs nobody = one("KESTRUM_NOBODY_READS", "1");
  const EnvPairs nobody_b = one("KESTRUM_NOBODY_READS", "2");
  std::vector<Row> rows = {
      {"gcc GCC_EXTRA_DIAGNOSTIC_OUTPUT",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       kFixit,
       "true",
       {},
       one("GCC_EXTRA_DIAGNOSTIC_OUTPUT", "fixits-v2")},
      // The driver compiles twice and fails on the difference.
      {"gcc GCC_COMPARE_DEBUG",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       kSource,
       "true",
       {},
       one("GCC_COMPARE_DEBUG", "-O3")},
      {"clang LLVM_OVERRIDE_PRODUCER",
       Via::Compile,
       "clang",
       {"-flto", "-c", "a.c", "-o", "a.o"},
       "a.o",
       kSource,
       "true",
       {},
       one("LLVM_OVERRIDE_PRODUCER", "kestrum")},
      {"ld LDEMULATION",
       Via::Link,
       "ld",
       kLdLine,
       "app",
       kMain,
       "true",
       {},
       one("LDEMULATION", "elf_i386")},
      {"ld.lld LLD_VERSION",
       Via::Link,
       "ld.lld",
       kLdLine,
       "app",
       kMain,
       "true",
       {},
       one("LLD_VERSION", "kestrum")},
      {"gcc -fuse-ld=lld LLD_VERSION",
       Via::Link,
       "gcc",
       kDriverLld,
       "app",
       kMain,
       "true",
       {},
       one("LLD_VERSION", "kestrum")},
  };
  for (const char* tool : {"gcc", "clang"})
    rows.push_back({std::string(tool) + " LD_PRELOAD",
                    Via::Compile,
                    tool,
                    kCompile,
                    "a.o",
                    kSource + " && " + kPreload,
                    "true",
                    {},
                    one("LD_PRELOAD", "./pre.so")});
  rows.push_back({"ld LD_PRELOAD",
                  Via::Link,
                  "ld",
                  kLdLine,
                  "app",
                  kMain + " && " + kPreload,
                  "true",
                  {},
                  one("LD_PRELOAD", "./pre.so")});
  // A variable no tool of the line reads splits no key.
  for (const char* tool : {"gcc", "clang"})
    rows.push_back({std::string(tool) + ", a variable no tool reads", Via::Compile, tool, kCompile,
                    "a.o", kSource, "true", nobody, nobody_b, true, false});
  rows.push_back({"clang, a variable only gcc reads",
                  Via::Compile,
                  "clang",
                  kCompile,
                  "a.o",
                  kSource,
                  "true",
                  {},
                  one("GCC_COMPARE_DEBUG", "-O3"),
                  true,
                  false});
  rows.push_back({"ld, a variable only LLD reads",
                  Via::Link,
                  "ld",
                  kLdLine,
                  "app",
                  kMain,
                  "true",
                  {},
                  one("LLD_VERSION", "kestrum"),
                  true,
                  false});
  rows.push_back({"ld.lld, a variable no tool reads", Via::Link, "ld.lld", kLdLine, "app", kMain,
                  "true", nobody, nobody_b, true, false});
  play(rows);
}

// A compiler the daemon does not know (a script) may read any variable: its whole environment is
// in the key, and equal environments still hit.
TEST_F(ToolEnv, AWrapperScriptsWholeEnvironmentIsInTheKey) {
  const std::string wrap =
      "mkdir -p bin && printf '#!/bin/sh\\nexec gcc \"$@\" -DEXTRA=${WRAP_EXTRA:-1}\\n' > "
      "bin/cc-wrap && chmod +x bin/cc-wrap && printf 'int v = EXTRA;\\n' > a.c";
  const EnvPairs path{{"PATH", "bin:/usr/bin:/bin"}};
  EnvPairs a = path, b = path;
  a.emplace_back("WRAP_EXTRA", "1");
  b.emplace_back("WRAP_EXTRA", "2");
  play({
      {"a variable the script reads", Via::Compile, "cc-wrap", kCompile, "a.o", wrap, "true", a, b},
      {"the same environment", Via::Compile, "cc-wrap", kCompile, "a.o", wrap, "true", a, a, true,
       false},
  });
}

// The linker a driver picks by name and Clang's configuration files: every place the search looks
// at is an input, present ones by their bytes, absent ones watched.
TEST_F(ToolEnv, FilesTheDriverFindsByName) {
  // A linker that drops the build id the driver asks for.
  const std::string lld_wrapper =
      "printf '#!/bin/sh\\nexec /usr/bin/ld.lld \"$@\" --build-id=none\\n' > bin/ld.lld && "
      "chmod +x bin/ld.lld";
  const std::string obj = "mkdir -p bin && " + kMain;
  const EnvPairs path{{"PATH", "bin:/usr/bin:/bin"}};
  const std::string branches =
      "mkdir -p bin && printf 'int f(int x) { if (x > 2) return 3; return x * 4; }\\n' > a.c";
  const std::string prefixed_lld =
      wrapper("bin/x86_64-pc-linux-gnu-ld.lld", "/usr/bin/ld.lld", "--build-id=none");
  EnvPairs override_lld = path, override_plain = path, override_b = path;
  override_b.emplace_back("CCC_OVERRIDE_OPTIONS", "#+-Bbin/");
  const std::vector<std::string> no_integrated{"-fno-integrated-as", "-c", "a.c", "-o", "a.o"};
  const std::vector<std::string> config_compile{
      "--config", "./b.cfg", "-fno-integrated-as", "-c", "a.c", "-o", "a.o"};
  const std::string as_wrapper = wrapper("bin/as", "/usr/bin/as", "-L");
  override_lld.emplace_back("CCC_OVERRIDE_OPTIONS", "#+-fuse-ld=lld");
  override_plain.emplace_back("CCC_OVERRIDE_OPTIONS", "#+-O2");
  const std::vector<std::string> config_link{"--config", "./l.cfg", "-o", "app", "m.o"};
  std::vector<std::string> target_lld{"--target=x86_64-linux-gnu"};
  target_lld.insert(target_lld.end(), kDriverLld.begin(), kDriverLld.end());
  std::vector<std::string> b_lld{"-B", "bin/"};
  b_lld.insert(b_lld.end(), kDriverLld.begin(), kDriverLld.end());
  // Clang started by a name with a target prefix reads "<prefix>-clang.cfg" beside itself.
  const std::string prefixed = "mkdir -p bin && ln -s /usr/bin/clang bin/x86_64-linux-gnu-clang && "
                               "printf '#ifndef EXTRA\\n#define EXTRA 1\\n#endif\\nint v = "
                               "EXTRA;\\n' > a.c";
  const std::vector<std::string> prefixed_line{"-no-canonical-prefixes", "-c", "a.c", "-o", "a.o"};
  const std::string configs =
      "mkdir -p u s && printf -- '-DEXTRA=1\\n' > s/extra.cfg && printf '#ifndef EXTRA\\n#define "
      "EXTRA 1\\n#endif\\nint v = EXTRA + 10;\\n' > a.c";
  const std::vector<std::string> config_line{
      "--config", "extra.cfg", "--config-user-dir=u", "--config-system-dir=s", "-c", "a.c",
      "-o",       "a.o"};
  play({
      {"gcc -fuse-ld=lld, ld.lld appearing earlier on PATH", Via::Link, "gcc", kDriverLld, "app",
       obj, lld_wrapper, path, path},
      {"gcc -fuse-ld=lld, ld.lld appearing in a -B directory", Via::Link, "gcc", b_lld, "app", obj,
       lld_wrapper},
      {"clang -fuse-ld=lld, ld.lld appearing in a -B directory", Via::Link, "clang", b_lld, "app",
       obj, lld_wrapper},
      {"clang's per-target configuration file appearing", Via::Compile, "x86_64-linux-gnu-clang",
       prefixed_line, "a.o", prefixed, "printf -- '-DEXTRA=2\\n' > bin/x86_64-linux-gnu-clang.cfg",
       path, path},
      {"clang's per-target configuration file edited", Via::Compile, "x86_64-linux-gnu-clang",
       prefixed_line, "a.o",
       prefixed + " && printf -- '-DEXTRA=3\\n' > bin/x86_64-linux-gnu-clang.cfg",
       "printf -- '-DEXTRA=4\\n' > bin/x86_64-linux-gnu-clang.cfg", path, path},
      {"--config found in an earlier directory", Via::Compile, "clang", config_line, "a.o", configs,
       "printf -- '-DEXTRA=5\\n' > u/extra.cfg"},
      // Clang takes a linker named with its target anywhere on PATH before the plain one.
      {"clang, x86_64-pc-linux-gnu-ld appearing on PATH", Via::Link, "clang", kDriverLine, "app",
       obj, wrapper("bin/x86_64-pc-linux-gnu-ld", "/usr/bin/ld", "--build-id=none"), path, path},
      {"clang -fuse-ld=lld, x86_64-pc-linux-gnu-ld.lld appearing on PATH", Via::Link, "clang",
       kDriverLld, "app", obj,
       wrapper("bin/x86_64-pc-linux-gnu-ld.lld", "/usr/bin/ld.lld", "--build-id=none"), path, path},
      {"clang --target -fuse-ld=lld, x86_64-linux-gnu-ld.lld appearing on PATH", Via::Link, "clang",
       target_lld, "app", obj,
       wrapper("bin/x86_64-linux-gnu-ld.lld", "/usr/bin/ld.lld", "--build-id=none"), path, path},
      // Its assembler alike, under -fno-integrated-as ("-L" keeps the local labels); under a
      // target /usr/bin holds no assembler for.
      {"clang -fno-integrated-as, x86_64-pc-linux-gnu-as appearing on PATH",
       Via::Compile,
       "clang",
       {"-fno-integrated-as", "-c", "a.c", "-o", "a.o"},
       "a.o",
       branches,
       wrapper("bin/x86_64-pc-linux-gnu-as", "/usr/bin/as", "-L"),
       path,
       path},
      {"clang -no-integrated-as --target, x86_64-unknown-linux-gnu-as appearing on PATH",
       Via::Compile,
       "clang",
       {"-no-integrated-as", "--target=x86_64-unknown-linux-gnu", "-c", "a.c", "-o", "a.o"},
       "a.o",
       branches,
       wrapper("bin/x86_64-unknown-linux-gnu-as", "/usr/bin/as", "-L"),
       path,
       path},
      // A linker chosen by words the line does not hold: the link is not kept.
      {"clang, -fuse-ld=lld from CCC_OVERRIDE_OPTIONS, x86_64-pc-linux-gnu-ld.lld appearing on "
       "PATH",
       Via::Link, "clang", kDriverLine, "app", obj, prefixed_lld, override_lld, override_lld,
       false},
      {"clang, -fuse-ld=lld from a --config file, x86_64-pc-linux-gnu-ld.lld appearing on PATH",
       Via::Link, "clang", config_link, "app", obj + " && printf -- '-fuse-ld=lld\\n' > l.cfg",
       prefixed_lld, path, path, false},
      // A -B directory added so: the assembler found there is not seen.
      {"clang -fno-integrated-as, -Bbin/ from CCC_OVERRIDE_OPTIONS, bin/as appearing", Via::Compile,
       "clang", no_integrated, "a.o", branches, as_wrapper, override_b, override_b, false},
      {"clang -fno-integrated-as, -Bbin/ from a --config file, bin/as appearing", Via::Compile,
       "clang", config_compile, "a.o", branches + " && printf -- '-Bbin/\\n' > b.cfg", as_wrapper,
       path, path, false},
      // Controls: what no search takes.
      {"clang, a plain flag from CCC_OVERRIDE_OPTIONS, a file appearing on PATH", Via::Link,
       "clang", kDriverLine, "app", obj, "touch bin/notes.txt", override_plain, override_plain,
       true, false},
      {"clang, x86_64-pc-linux-gnu-as appearing on PATH", Via::Link, "clang", kDriverLine, "app",
       obj, wrapper("bin/x86_64-pc-linux-gnu-as", "/usr/bin/as", "--32"), path, path, true, false},
      {"gcc -fuse-ld=lld, another linker appearing on PATH", Via::Link, "gcc", kDriverLld, "app",
       obj, "printf '#!/bin/sh\\nexit 1\\n' > bin/ld.gold && chmod +x bin/ld.gold", path, path,
       true, false},
      {"an unused PATH entry", Via::Compile, "gcc", kCompile, "a.o", "mkdir -p bin && " + kSource,
       "touch bin/notes.txt", path, path, true, false},
      {"another mode's configuration file", Via::Compile, "x86_64-linux-gnu-clang", prefixed_line,
       "a.o", prefixed, "printf -- '-DEXTRA=6\\n' > bin/x86_64-linux-gnu-clang++.cfg", path, path,
       true, false},
  });
}

// Directives that compare files or read files the depfile does not name, in the source under
// any spelling or added by a configuration file or CCC_OVERRIDE_OPTIONS: such a compile is not
// kept, and a single `#pragma once` header (or a plain added flag) still is.
TEST_F(ToolEnv, DirectivesThatCompareFiles) {
  // Two copies of a `#pragma once` header; included twice, the second defines TWICE.
  const std::string copies =
      "printf '#pragma once\\n#ifdef SEEN\\n#define TWICE 1\\n#endif\\n#define SEEN\\n' > a.h && "
      "cp a.h b.h && printf '#include \"a.h\"\\n#include \"b.h\"\\n#ifdef TWICE\\nint twice = "
      "1;\\n#else\\nint once = 1;\\n#endif\\n' > a.c";
  const std::string apart = copies + " && touch -d '2020-01-01' a.h && touch -d '2021-01-01' b.h";
  // The copies under another spelling of their once-only line (`first`), of one time.
  const auto spelled = [&](const std::string& first, const std::string& include) {
    std::string text = copies;
    text.replace(text.find("#pragma once"), 12, first);
    for (std::size_t at = text.find("#include"); at != std::string::npos;
         at = text.find("#include", at + include.size()))
      text.replace(at, 8, include);
    return text + " && touch -d '2020-01-01' a.h b.h";
  };
  // A date comparison spelled otherwise than `#pragma GCC dependency`.
  const auto compares = [](const std::string& pragma) {
    return "printf 'x' > parse.y && touch -d '2020-01-01' parse.y && printf '" + pragma +
           "\\nint v;\\n' > a.c && touch -d '2020-06-01' a.c";
  };
  const std::string together = copies + " && touch -d '2020-01-01' a.h b.h";
  const std::string dependency =
      "printf 'x' > parse.y && touch -d '2020-01-01' parse.y && printf "
      "'#pragma GCC dependency \"parse.y\"\\nint v;\\n' > a.c && touch -d '2020-06-01' a.c";
  const std::string overlay =
      "mkdir -p real && printf 'int v = 1;\\n' > real/v.h && printf \"{ 'version': 0, 'roots': [ "
      "{ 'name': '$PWD/virt', 'type': 'directory', 'contents': [ { 'name': 'v.h', 'type': "
      "'file', 'external-contents': '$PWD/real/v.h' } ] } ] }\" > vfs.yaml && printf '#include "
      "\"virt/v.h\"\\n' > a.c";
  const std::string single = "printf '#pragma once\\nint h = 1;\\n' > a.h && printf '#include "
                             "\"a.h\"\\n#include \"a.h\"\\nint v;\\n' > a.c";
  const std::string different =
      "printf '#pragma once\\nint h = 1;\\n' > a.h && printf '#pragma once\\nint g = 1;\\n' > "
      "b.h && printf '#include \"a.h\"\\n#include \"b.h\"\\n' > a.c";
  std::vector<Row> rows = {
      {"gcc, two copies of a #pragma once header given one time",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       apart,
       "touch -r a.h b.h",
       {},
       {},
       false},
      {"gcc, two copies of a #pragma once header of one time",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       together,
       "touch -d '2021-01-01' b.h",
       {},
       {},
       false},
      {"clang, a hard link replaced by a copy",
       Via::Compile,
       "clang",
       kCompile,
       "a.o",
       copies + " && rm b.h && ln a.h b.h",
       "rm b.h && cp a.h b.h",
       {},
       {},
       false},
      {"gcc #pragma GCC dependency",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       dependency,
       "touch parse.y",
       {},
       {},
       false},
      {"gcc, two copies of a #pragma /* c */ once header",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       spelled("#pragma /* c */ once", "#include"),
       "touch -d '2021-01-01' b.h",
       {},
       {},
       false},
      {"gcc, two copies of a header with a splice in once",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       spelled("#pragma on\\\\\\nce", "#include"),
       "touch -d '2021-01-01' b.h",
       {},
       {},
       false},
      {"gcc, two copies of a header taken by #import",
       Via::Compile,
       "gcc",
       {"-Wno-deprecated", "-c", "a.c", "-o", "a.o"},
       "a.o",
       spelled("", "#import"),
       "touch -d '2021-01-01' b.h",
       {},
       {},
       false},
      {"clang #pragma clang dependency",
       Via::Compile,
       "clang",
       kCompile,
       "a.o",
       compares("#pragma clang dependency \"parse.y\""),
       "touch parse.y",
       {},
       {},
       false},
      {"gcc _Pragma(GCC dependency)",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       compares("_Pragma(\"GCC dependency \\\\\"parse.y\\\\\"\")"),
       "touch parse.y",
       {},
       {},
       false},
      {"clang -ivfsoverlay",
       Via::Compile,
       "clang",
       {"-ivfsoverlay", "vfs.yaml", "-c", "a.c", "-o", "a.o"},
       "a.o",
       overlay,
       "printf 'int v = 2;\\n' > real/v.h",
       {},
       {},
       false},
      {"clang, -ivfsoverlay from a --config file",
       Via::Compile,
       "clang",
       {"--config", "./x.cfg", "-c", "a.c", "-o", "a.o"},
       "a.o",
       overlay + " && printf -- '-ivfsoverlay vfs.yaml\\n' > x.cfg",
       "printf 'int v = 2;\\n' > real/v.h",
       {},
       {},
       false},
      {"clang, -ivfsoverlay from CCC_OVERRIDE_OPTIONS", Via::Compile, "clang", kCompile, "a.o",
       overlay, "printf 'int v = 2;\\n' > real/v.h",
       one("CCC_OVERRIDE_OPTIONS", "#+-ivfsoverlay +vfs.yaml"),
       one("CCC_OVERRIDE_OPTIONS", "#+-ivfsoverlay +vfs.yaml"), false},
      // Controls.
      {"clang, a plain flag from CCC_OVERRIDE_OPTIONS", Via::Compile, "clang", kCompile, "a.o",
       single, "touch -d '2022-01-01' a.h", one("CCC_OVERRIDE_OPTIONS", "#+-O2"),
       one("CCC_OVERRIDE_OPTIONS", "#+-O2"), true, false},
      {"gcc, two #pragma once headers of other bytes",
       Via::Compile,
       "gcc",
       kCompile,
       "a.o",
       different,
       "touch -r a.h b.h",
       {},
       {},
       true,
       false},
  };
  for (const char* tool : {"gcc", "clang"})
    rows.push_back({std::string(tool) + ", a single #pragma once header touched",
                    Via::Compile,
                    tool,
                    kCompile,
                    "a.o",
                    single,
                    "touch -d '2022-01-01' a.h",
                    {},
                    {},
                    true,
                    false});
  play(rows);
}

} // namespace
} // namespace e2e
