// Reads no dependency list names: files the assembler reads, also when line splices cut the
// directive's name (the preprocessor joins the lines before the assembler sees them).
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

TEST(HeaderProbes, NamesAssemblerFileReads) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {"__asm__(\".incbin \\\"data.bin\\\"\");\n", true},
      {"asm(\".include \\\"macros.s\\\"\");\n", true},
      {"\t.section .rodata\nblob:\t.incbin \"blob.bin\"\n", true}, // an assembly source
      {"asm(\".inc\\\nbin \\\"d.bin\\\"\");\n", true},
      {"#include \"incbin.h\"\n", false},
      {"asm(\"nop\");\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_header_probe(c.text), c.reads) << c.text;
}

} // namespace
} // namespace kestrum_daemon::pipeline
