// Reads no dependency list names: the probe's name cut by line splices (the preprocessor joins
// the lines before it reads the name, so the compiler still asks for the header), and what tells
// whether the assembler may read files.
#include "kestrum-daemon/pipeline/assembler_reads.hpp"
#include "kestrum-daemon/pipeline/header_probes.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::pipeline {
namespace {

TEST(HeaderProbes, NamesADirectiveCutByLineSplices) {
  const struct {
    const char* text;
    bool probes;
  } cases[] = {
      {"#if .in\\\ncbin(\"opt.h\")\n#endif\n", true},
      {"#if .\\\ninc\\\nbin(\"opt.h\")\n#endif\n", true},
      {"#if .in\\\r\ncbin(\"opt.h\")\n#endif\n", true},
      {"#if .in\\  \t\ncbin(\"opt.h\")\n#endif\n", true}, // blanks after the backslash
      {"#if .in?\?/\ncbin(\"opt.h\")\n#endif\n", true},   // the trigraph of strict modes
      {"#if .in\\\n\\\ncbin(<a.h>)\n#endif\n", true},
      // A backslash that splices nothing, or a line break without one, joins nothing.
      {"#if .in\\cbin(\"opt.h\")\n#endif\n", false},
      {"#if .in\ncbin(\"opt.h\")\n#endif\n", false},
      {"#if .in\\ x\ninclude\n#endif\n", false},
      {"#define A \\\n  1\n", false},
      {"trailing \\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_header_probe(c.text), c.probes) << c.text;
}

// Files the assembler reads are learned from the assembler's own text, not from this probe: a C
// text only tells whether it may hand the assembler text of its own (an asm statement), and
// ordinary code that merely looks like a directive is no reason to look.
TEST(HeaderProbes, NamesAssemblerFileReads) {
  const struct {
    const char* text;
    bool asm_statement;
  } cases[] = {
      {"__asm__(\".incbin \\\"data.bin\\\"\");\n", true},
      {"asm(\".include \\\"macros.s\\\"\");\n", true},
      {"asm(\".inc\\\nbin \\\"d.bin\\\"\");\n", true},
      {"asm(\"nop\");\n", true},
      {"void f(void) { __asm volatile(\"\"); }\n", true},
      {"#include \"incbin.h\"\n", false},
      {"int f(P& parser) { return parser.includes_; }\n", false},
      {"// the data comes from foo.incbin\n", false},
      {"int basm = 0, asm_count = 1, __asm_x;\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(names_header_probe(c.text)) << c.text;
    EXPECT_EQ(names_asm_statement(c.text), c.asm_statement) << c.text;
  }
  // An assembly source is the assembler's text itself.
  EXPECT_EQ(file_directives("\t.section .rodata\nblob:\t.incbin \"blob.bin\"\n"),
            (std::vector<FileDirective>{{false, "blob.bin"}}));
}

} // namespace
} // namespace kestrum_daemon::pipeline
