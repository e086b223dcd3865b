// The classifier and the argument parser read options that take a separate value from one
// table; these tests hold both against the drivers installed here: the source each picks is the
// one `gcc -###` or `clang -###` shows it compiles.
#include <gtest/gtest.h>

#include <string_view>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "kestrum-depgraph/args.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_depgraph {
namespace {

using kestrum_testing::words;

// The sources the classifier finds, in order.
std::vector<std::string> classified_sources(const std::string& compiler,
                                            const std::vector<std::string>& args) {
  const auto parsed = kestrum_compiler::parse_invocation(compiler, args);
  std::vector<std::string> out;
  if (!parsed) return out;
  if (const auto* single = std::get_if<kestrum_compiler::Single>(&*parsed))
    out.push_back(single->unit.source.path());
  if (const auto* multi = std::get_if<kestrum_compiler::Multi>(&*parsed))
    for (const auto& unit : multi->units) out.push_back(unit.source.path());
  return out;
}

std::string parsed_source(const std::string& compiler, const std::vector<std::string>& args) {
  const auto driver = kestrum_compiler::gnu_driver_for(kestrum_compiler::detect_family(compiler));
  return args::parse_gnu_args(args, "", driver).source_file.path();
}

TEST(ValueOptions, ClassifierAndParserPickOneSource) {
  struct Case {
    const char* compiler;
    const char* line;
    const char* source;
  };
  const Case cases[] = {
      {"clang", "-Xclang -main-file-name -Xclang b.c -c a.c -o a.o", "a.c"},
      {"gcc", "-c -isysroot b.c a.c", "a.c"},
      {"clang", "-c -isysroot b.c a.c", "a.c"},
      {"gcc", "-c --include-directory b.c a.c", "a.c"},
      {"clang", "-c -sectcreate s t b.c a.c", "a.c"},
      // gcc reads this as a flag; clang takes its value, and such a line, like one with
      // -aux-info, runs uncached (the classifier's own table).
      {"gcc", "-c -isystem-after b.c", "b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.compiler) + " " + c.line);
    const auto args = words(c.line);
    EXPECT_EQ(classified_sources(c.compiler, args), std::vector<std::string>{c.source});
    EXPECT_EQ(parsed_source(c.compiler, args), c.source);
  }
}

TEST(ValueOptions, LongSpellingsReadAsTheirShortOptions) {
  const auto parsed = args::parse_gnu_args(
      words("-c --include-directory inc --define-macro X=1 --include f.h --language c a.c"), "/w");
  EXPECT_EQ(parsed.user,
            std::vector<kestrum_core::NormalizedPath>{kestrum_core::NormalizedPath("/w/inc")});
  EXPECT_EQ(parsed.defines, std::vector<std::string>{"X=1"});
  EXPECT_EQ(parsed.force_includes,
            std::vector<kestrum_core::NormalizedPath>{kestrum_core::NormalizedPath("/w/f.h")});
  EXPECT_EQ(parsed.source_file.path(), "/w/a.c");
  const auto pch = args::parse_gnu_args(words("-c -include-pch /p/x.pch a.c"), "/w",
                                        kestrum_compiler::GnuDriver::Clang);
  EXPECT_EQ(pch.force_includes,
            std::vector<kestrum_core::NormalizedPath>{kestrum_core::NormalizedPath("/p/x.pch")});
  // Kept with its option: the value is no positional argument.
  const auto sysroot = args::parse_gnu_args(words("-c -isysroot /r a.c"), "/w");
  EXPECT_EQ(sysroot.unknown_flags, (std::vector<std::string>{"-isysroot", "/r"}));
}

// The inputs the driver compiles, from its `-###` listing; none when it refused the line.
std::optional<std::vector<std::string>> driver_inputs(const std::string& compiler,
                                                      const std::vector<std::string>& args,
                                                      const std::string& dir) {
  std::vector<std::string> probe_args{"-###"};
  probe_args.insert(probe_args.end(), args.begin(), args.end());
  const auto run = kestrum_compiler::run_probe(compiler, probe_args, dir, nullptr);
  if (!run || run->exit_code != 0 || run->output.find("error:") != std::string::npos)
    return std::nullopt;
  // gcc names each input of cc1 by "-dumpbase"; clang ends each cc1 line with "-x" LANG INPUT.
  const std::string_view text = run->output;
  const bool gcc = compiler == "gcc";
  const std::string_view marker = gcc ? "-dumpbase " : "\"-x\" \"";
  std::vector<std::string> out;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::size_t from = at + marker.size();
    if (!gcc) from = text.find("\" \"", from) + 3; // past the language
    const auto end = text.find_first_of(gcc ? " \n" : "\"", from);
    out.emplace_back(text.substr(from, end - from));
  }
  return out;
}

TEST(ValueOptions, AgreeWithTheDriversReading) {
  // Each fragment stands before "b.c a.c": a value-taking option eats b.c, a flag leaves it an
  // input. "-o" and "-dumpbase" are left out: gcc names "-dumpbase" after them.
  const char* const fragments[] = {
      "-D",
      "-U",
      "-I",
      "-include",
      "-imacros",
      "-iprefix",
      "-iwithprefix",
      "-iwithprefixbefore",
      "-isystem",
      "-idirafter",
      "-iquote",
      "-isysroot",
      "-imultilib",
      "-MF",
      "-MT",
      "-MQ",
      "-Xlinker",
      "-Xpreprocessor",
      "-u",
      "-T",
      "-z",
      "-e",
      "-L",
      "-l",
      "-A",
      "-B",
      "-F",
      "--param",
      "--sysroot",
      "-Ttext",
      "--include",
      "--imacros",
      "--include-directory",
      "--include-directory-after",
      "--include-prefix",
      "--define-macro",
      "--undefine-macro",
      "--assert",
      "--prefix",
      "--library-directory",
      "--for-linker",
      "--force-link",
      "-aux-info",
      "-dumpdir",
      "-dumpbase-ext",
      "-wrapper",
      "--dumpdir",
      "--for-assembler",
      "--entry",
      "-Xclang -Xclang -Xclang",
      "-mllvm",
      "-arch",
      "-include-pch",
      "--serialize-diagnostics",
      "-Xanalyzer",
      "-ivfsoverlay",
      "-iframework",
      "-isystem-after",
      "-cxx-isystem",
      "-iwithsysroot",
      "-MJ",
      "-dependency-file",
      "-G",
      "-b",
      "--std",
      "--system-header-prefix",
      "--rtlib",
      "--stdlib",
      "-install_name",
      "-framework",
      "-rpath",
      "-umbrella",
      "-exported_symbols_list",
      "-segaddr s",
      "-sectcreate s t",
      "-sectalign s t",
      "-target x86_64-linux-gnu -arch",
      // Flags: b.c stays an input.
      "-Wall",
      "--target",
      "-std",
      "-isystem-prefix",
      "-Qn",
      "-ObjC",
      "-v",
  };
  kestrum_testing::TempDir dir;
  dir.write("a.c", "int a;\n");
  dir.write("b.c", "int b;\n");
  for (const std::string compiler : {"gcc", "clang"}) {
    if (!driver_inputs(compiler, {"-c", "a.c"}, dir.path().string())) continue; // not installed
    int compared = 0;
    for (const char* fragment : fragments) {
      const auto args = words(std::string("-c ") + fragment + " b.c a.c");
      SCOPED_TRACE(compiler + " " + fragment);
      const auto real = driver_inputs(compiler, args, dir.path().string());
      if (!real) continue; // the driver refuses the line: nothing is compiled or cached
      ASSERT_FALSE(real->empty());
      // A line the daemon never caches (-MJ writes a file beside the object) has no units to
      // compare; its operands are still read as the driver reads them.
      if (kestrum_compiler::parse_invocation(compiler, args)) {
        ++compared;
        EXPECT_EQ(classified_sources(compiler, args), *real);
      }
      EXPECT_EQ(parsed_source(compiler, args), real->front());
    }
    EXPECT_GT(compared, 40) << compiler;
  }
}

} // namespace
} // namespace kestrum_depgraph
