/*
 * Pins down how macro uses that ask for a header are found in source text and turned into the
 * headers they probe. Scanning comes first and yields `MacroUse` values; a second step matches
 * such a use against macro definitions, or, when none are known, takes the header name straight
 * from its arguments. The tests feed each step by hand, so a failure points at one step, and only
 * the last test chains scan and lookup. Small builders keep the expected values short.
 */
#include "kestrum-depgraph/macro_probes.hpp"

#include <gtest/gtest.h>

using namespace kestrum_depgraph::has_include;

namespace {

// The operand expected for a name written in quotes; `a` below is its counterpart for angle
// brackets, and also sets the last flag.
ProbeOperand q(std::string name) {
  return ProbeOperand{std::move(name), false, false, false};
}
ProbeOperand a(std::string name) {
  return ProbeOperand{std::move(name), true, false, true};
}
MacroUse call(std::string name, std::vector<std::string> args) {
  return MacroUse{std::move(name), std::move(args)};
}

// Names are matched as whole identifiers: `FMT_HAS_INCLUDE_X` and `MY_FMT_HAS_INCLUDE` in the
// table below must give no use.
const std::vector<std::string> kNames{"FMT_HAS_INCLUDE", "USE_TBB"};

} // namespace

TEST(MacroProbes, UsesAreFoundWhereTheMacroIsAskedAndOnlyThere) {
  struct Case {
    std::string text;
    std::vector<MacroUse> uses;
    bool unresolvable = false;
  };
  const Case cases[] = {
      {"#if FMT_HAS_INCLUDE(<string_view>) && \\\n    FMT_CPLUSPLUS >= 201703L\n"
       "#elif FMT_HAS_INCLUDE( \"experimental/string_view\" )\n#endif\n",
       {call("FMT_HAS_INCLUDE", {"<string_view>"}),
        call("FMT_HAS_INCLUDE", {"\"experimental/string_view\""})}},
      {"# if USE_TBB\n", {MacroUse{"USE_TBB", std::nullopt}}},
      // Its definitions, tests of it, comments and literals are no use.
      {"#define FMT_HAS_INCLUDE(x) __has_include(x)\n#ifndef FMT_HAS_INCLUDE\n"
       "#undef USE_TBB\n#if defined(FMT_HAS_INCLUDE) || defined USE_TBB\n"
       "// FMT_HAS_INCLUDE(<a>)\nconst char* s = \"FMT_HAS_INCLUDE(<b>)\";\n",
       {}},
      {"int FMT_HAS_INCLUDE_X; MY_FMT_HAS_INCLUDE(<a>);", {}},
      // Handed on by another macro: what it asks is not written here.
      {"#define HAS(x) FMT_HAS_INCLUDE(x)\n", {}, true},
      {"#define ALIAS FMT_HAS_INCLUDE\n", {}, true},
      {"#if FMT_HAS_INCLUDE(<a.h>\n#endif\n", {}, true},
  };
  for (const Case& c : cases) {
    const UseScan s = scan_macro_uses(c.text, kNames);
    // Compared for unresolvable rows too: a use that cannot be read must not appear in the list as
    // well.
    EXPECT_EQ(s.uses, c.uses) << c.text;
    EXPECT_EQ(s.unresolvable.has_value(), c.unresolvable) << c.text;
  }
}

TEST(MacroProbes, AUseAsksTheNamesItsDefinitionsHandToTheProbe) {
  // A probe without an operand takes the argument at its index: `SECOND` has index 1, so
  // `SECOND(x, <b.h>)` asks for `b.h`. `USE_TBB` carries its operand itself and needs no
  // arguments.
  const std::vector<ProbeMacro> macros{
      {"FMT_HAS_INCLUDE", true, 1, false, {MacroProbe{std::nullopt, 0, false}}},
      {"USE_TBB", false, 0, false, {MacroProbe{a("tbb/tbb.h"), 0, false}}},
      {"SECOND", true, 2, false, {MacroProbe{std::nullopt, 1, false}}},
      {"V", true, 1, true, {MacroProbe{std::nullopt, 0, false}}},
  };
  struct Case {
    MacroUse use;
    std::vector<ProbeOperand> probes;
    bool unresolvable = false;
  };
  const Case cases[] = {
      {call("FMT_HAS_INCLUDE", {"<string_view>"}), {a("string_view")}},
      {call("FMT_HAS_INCLUDE", {"\"winapifamily.h\""}), {q("winapifamily.h")}},
      {MacroUse{"USE_TBB", std::nullopt}, {a("tbb/tbb.h")}},
      {call("SECOND", {"x", "<b.h>"}), {a("b.h")}},
      {call("V", {"<v.h>"}), {a("v.h")}},
      // Names the text does not spell out, or spells as no compiler reads them back.
      {call("FMT_HAS_INCLUDE", {"HEADER"}), {}, true},
      {call("FMT_HAS_INCLUDE", {"< a.h>"}), {}, true},
      {call("FMT_HAS_INCLUDE", {"<a//b.h>"}), {}, true},
      {call("V", {"<v.h>", "<w.h>"}), {}, true},
      // A use that does not fit the definition.
      {MacroUse{"FMT_HAS_INCLUDE", std::nullopt}, {}, true},
      {call("SECOND", {"<b.h>"}), {}, true},
  };
  for (const Case& c : cases) {
    const auto got = probes_of_use(c.use, macros);
    EXPECT_EQ(!got.has_value(), c.unresolvable) << c.use.name;
    // The expectation above does not end the test, so the value is read only when there is one.
    if (got) {
      EXPECT_EQ(*got, c.probes) << c.use.name;
    }
  }
}

TEST(MacroProbes, TheIdentifiersOfANameReadThroughAMacroAreCheckedForDefinitions) {
  EXPECT_EQ(expanded_identifiers("linux/version.h"),
            (std::vector<std::string>{"linux", "version", "h"}));
  // `2d` starts with a digit and is skipped whole; its `d` is not taken as an identifier.
  EXPECT_EQ(expanded_identifiers("2d/x.h"), (std::vector<std::string>{"x", "h"}));
  for (const char* name : {"linux", "unix", "i386", "__x", "_GNU_SOURCE"})
    EXPECT_TRUE(predefined_name(name)) << name;
  // `_x` has one underscore and a small letter, so it does not count as the implementation's own.
  for (const char* name : {"string_view", "tbb", "h", "_x"})
    EXPECT_FALSE(predefined_name(name)) << name;
  const std::vector<std::string> names{"h", "string_view"};
  EXPECT_EQ(defines_one_of("#define h 1\n", names), "h");
  EXPECT_EQ(defines_one_of("  %:  define string_view\n", names), "string_view");
  // Testing, undefining, declaring or commenting out a name does not define it.
  EXPECT_EQ(defines_one_of("#ifdef h\n#undef string_view\nint h;\n// #define h\n", names),
            std::nullopt);
  EXPECT_EQ(defined_name("F(a)=a"), "F");
  EXPECT_EQ(defined_name("X=1"), "X");
  EXPECT_EQ(defined_name("Y"), "Y");
}

TEST(MacroProbes, ConditionsHandingAHeaderNameToAnUnknownMacroAreTakenForProbes) {
  // Two uses are expected: `HAS` and `OTHER`. `defined(X)` and `F(1)` hand over no header name,
  // and `g(<c.h>)` stands outside a condition.
  const UseScan s = scan_probe_like_uses(
      "#if HAS(<a.h>) && defined(X) && F(1)\n#elif OTHER(x, \"b.h\")\n#endif\nint g(<c.h>);\n");
  ASSERT_FALSE(s.unresolvable);
  ASSERT_EQ(s.uses.size(), 2u);
  auto first = probes_of_unknown(s.uses[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u) << "the plain and the next form";
  EXPECT_EQ((*first)[0], a("a.h"));
  // The blank inside the brackets makes the name unreadable, as it does for a macro with a known
  // definition.
  EXPECT_FALSE(probes_of_unknown(call("HAS", {"< a.h>"})));
}
