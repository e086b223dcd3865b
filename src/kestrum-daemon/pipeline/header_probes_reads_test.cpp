// Reads no dependency list names: the probe's name cut by line splices (the preprocessor joins
// the lines before it reads the name, so the compiler still asks for the header), and files the
// assembler reads.
#include "kestrum-daemon/pipeline/header_probes.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::pipeline {
namespace {

TEST(HeaderProbes, NamesTheProbeCutByLineSplices) {
  const struct {
    const char* text;
    bool probes;
  } cases[] = {
      {"#if __has_\\\ninclude(\"opt.h\")\n#endif\n", true},
      {"#if __\\\nhas\\\n_include(\"opt.h\")\n#endif\n", true},
      {"#if __has_\\\r\ninclude(\"opt.h\")\n#endif\n", true},
      {"#if __has_\\  \t\ninclude(\"opt.h\")\n#endif\n", true}, // blanks after the backslash
      {"#if __has_?\?/\ninclude(\"opt.h\")\n#endif\n", true},   // the trigraph of strict modes
      {"#if __has_\\\n\\\ninclude_next(<a.h>)\n#endif\n", true},
      // A backslash that splices nothing, or a line break without one, joins nothing.
      {"#if __has_\\include(\"opt.h\")\n#endif\n", false},
      {"#if __has_\ninclude(\"opt.h\")\n#endif\n", false},
      {"#if __has_\\ x\ninclude\n#endif\n", false},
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
