// What tells whether a C text may hand the assembler text of its own, whose directives may read
// files no dependency list names.
#include "kestrum-daemon/toolchain/assembler_reads.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

// Files the assembler reads are learned from the assembler's own text: a C text only tells whether
// it may hand the assembler text of its own (an asm statement), and ordinary code that merely looks
// like a directive is no reason to look.
TEST(AssemblerStatements, NamesAssemblerFileReads) {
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
  for (const auto& c : cases) EXPECT_EQ(names_asm_statement(c.text), c.asm_statement) << c.text;
  // An assembly source is the assembler's text itself.
  EXPECT_EQ(file_directives("\t.section .rodata\nblob:\t.incbin \"blob.bin\"\n"),
            (std::vector<FileDirective>{{false, "blob.bin"}}));
}

} // namespace
} // namespace kestrum_daemon::toolchain
