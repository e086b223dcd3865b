#include "kestrum-depgraph/has_include.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

using namespace kestrum_depgraph::has_include;
using kestrum_core::NormalizedPath;

namespace {

ProbeOperand q(std::string name, bool next = false) {
  return ProbeOperand{std::move(name), false, next};
}
ProbeOperand a(std::string name, bool next = false) {
  return ProbeOperand{std::move(name), true, next};
}

bool file_there(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace

TEST(HasInclude, ScanFindsLiteralProbesAndIgnoresWhatAsksNothing) {
  struct Case {
    std::string text;
    std::vector<ProbeOperand> operands;
    bool unresolvable = false;
  };
  const Case cases[] = {
      {"#if __has_include(\"opt.h\")\n#endif\n", {q("opt.h")}},
      {"#if __has_include( <sys/x.h> ) && __has_include_next(<limits.h>)\n",
       {a("sys/x.h"), a("limits.h", true)}},
      // Line splices are taken out before the name is read.
      {"#if __has_in\\\nclude(\"s.h\")\n", {q("s.h")}},
      // Each operand once, in text order.
      {"__has_include(<a.h>) __has_include(\"b.h\") __has_include(<a.h>)", {a("a.h"), q("b.h")}},
      // Testing or defining the name asks nothing.
      {"#ifdef __has_include\n#if defined(__has_include) || defined __has_include_next\n", {}},
      {"#ifndef __has_include\n#  define __has_include(x) 0\n#endif\n", {}},
      // Comments and strings do not count.
      {"// __has_include(MACRO)\n/* __has_include(<x>)\n */ const char* s = "
       "\"__has_include(Y)\";\n",
       {}},
      {"int __has_include_x; my__has_include(z);", {}},
      // Operands the text does not spell out.
      {"#if __has_include(HEADER)\n", {}, true},
      // A probe handed on by a macro that does not stand for it whole.
      {"#define HI __has_include\n#if HI(<a.h>)\n", {}, true},
      {"#define P(x) __has_include(<x.h>)\n", {}, true},
      {"#define S(x) __has_include(< a.h>)\n", {}, true},
      {"#define T(x) __has_include(#x)\n", {}, true},
      {"#if __has_include(\"\")\n", {}, true},
      {"#if __has_include(<a.h> \n", {}, true},
  };
  for (const Case& c : cases) {
    const ProbeScan s = scan_probes(c.text);
    EXPECT_EQ(s.operands, c.operands) << c.text;
    EXPECT_EQ(s.unresolvable.has_value(), c.unresolvable) << c.text;
  }
}

TEST(HasInclude, ResolveWalksTheSearchOrderToTheFirstFileThere) {
  kestrum_testing::TempDir dir;
  const std::string root = dir.path().native();
  dir.write("src/main.c");
  dir.write("src/sub/inc.h");
  dir.write("quote/q.h");
  dir.write("user/u.h");
  dir.write("user/both.h");
  dir.write("sys/both.h");
  dir.write("sys/limits.h");
  dir.write("after/limits.h");
  kestrum_depgraph::context::CompileContext c;
  c.source_file = NormalizedPath(root + "/src/main.c");
  c.iquote = {NormalizedPath(root + "/quote")};
  c.user = {NormalizedPath(root + "/user")};
  c.system = {NormalizedPath(root + "/sys")};
  c.after = {NormalizedPath(root + "/after")};
  const auto at = [&](std::string rel, bool existed) {
    return ProbeRecord{NormalizedPath(root + "/" + rel), existed};
  };
  struct Case {
    ProbeOperand probe;
    std::string includer;
    std::vector<ProbeRecord> records;
  };
  const Case cases[] = {
      // Quoted: beside the includer, then iquote, user, system, after.
      {q("q.h"), "src/main.c", {at("src/q.h", false), at("quote/q.h", true)}},
      {q("inc.h"), "src/sub/x.h", {at("src/sub/inc.h", true)}},
      // Angled: never beside the includer nor in iquote directories.
      {a("q.h"),
       "src/main.c",
       {at("user/q.h", false), at("sys/q.h", false), at("after/q.h", false)}},
      {a("both.h"), "src/main.c", {at("user/both.h", true)}},
      // The next form starts after the directory that supplied the includer.
      {a("limits.h", true), "sys/limits.h", {at("after/limits.h", true)}},
      {a("both.h", true), "user/both.h", {at("sys/both.h", true)}},
      // From the primary source it searches as the plain form does.
      {a("limits.h", true), "src/main.c", {at("user/limits.h", false), at("sys/limits.h", true)}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(resolve_probe(k.probe, NormalizedPath(root + "/" + k.includer), c, file_there),
              k.records)
        << k.probe.name << " from " << k.includer;
  }
  // An absolute name is its own only candidate.
  const std::string abs = root + "/user/u.h";
  const std::vector<ProbeRecord> own{ProbeRecord{NormalizedPath(abs), true}};
  EXPECT_EQ(resolve_probe(a(abs), c.source_file, c, file_there), own);
}

TEST(HasInclude, ProbesInAMacroAreTheMacrosAndTheNameItHandsOnIsItsParameter) {
  const auto expanded = [](std::string name) {
    ProbeOperand op = a(std::move(name));
    op.expanded = true;
    return op;
  };
  struct Case {
    std::string text;
    std::vector<ProbeMacro> macros;
  };
  const Case cases[] = {
      // fmt's form: the name is asked where the macro is used.
      {"#ifdef __has_include\n#  define FMT_HAS_INCLUDE(x) __has_include(x)\n#else\n"
       "#  define FMT_HAS_INCLUDE(x) 0\n#endif\n",
       {ProbeMacro{"FMT_HAS_INCLUDE", true, 1, false, {MacroProbe{std::nullopt, 0, false}}}}},
      // A written name: angled ones are read from the tokens the macro hands on.
      {"#define USE_TBB __has_include(<tbb/tbb.h>)\n",
       {ProbeMacro{"USE_TBB", false, 0, false, {MacroProbe{expanded("tbb/tbb.h"), 0, false}}}}},
      {"#define BOTH(a, b) (__has_include(\"q.h\") && __has_include_next(b))\n",
       {ProbeMacro{"BOTH",
                   true,
                   2,
                   false,
                   {MacroProbe{q("q.h"), 0, false}, MacroProbe{std::nullopt, 1, true}}}}},
      {"#define V(...) __has_include(__VA_ARGS__)\n",
       {ProbeMacro{"V", true, 1, true, {MacroProbe{std::nullopt, 0, false}}}}},
      // A definition spliced over lines and a comment before the probe.
      {"#define M(x) \\\n  /* probe */ __has_include( x )\n",
       {ProbeMacro{"M", true, 1, false, {MacroProbe{std::nullopt, 0, false}}}}},
  };
  for (const Case& c : cases) {
    const ProbeScan s = scan_probes(c.text);
    EXPECT_EQ(s.macros, c.macros) << c.text;
    EXPECT_TRUE(s.operands.empty()) << c.text;
    EXPECT_FALSE(s.unresolvable) << c.text << ": " << s.unresolvable.value_or("");
  }
}

TEST(HasInclude, AForceIncludeIsLookedForFromTheWorkingDirectoryAlongTheQuoteChain) {
  kestrum_testing::TempDir dir;
  const std::string root = dir.path().native();
  dir.write("src/cfg.h");
  dir.write("inc/cfg.h");
  dir.write("sys/cfg.h");
  kestrum_depgraph::context::CompileContext c;
  c.source_file = NormalizedPath(root + "/src/main.c");
  c.working_dir = root;
  c.iquote = {NormalizedPath(root + "/quote")};
  c.user = {NormalizedPath(root + "/inc")};
  c.system = {NormalizedPath(root + "/sys")};
  const auto at = [&](std::string rel, bool existed) {
    return ProbeRecord{NormalizedPath(root + "/" + rel), existed};
  };
  // Never beside the source: the working directory, then iquote, then -I.
  EXPECT_EQ(resolve_force_include("cfg.h", c, file_there),
            (std::vector<ProbeRecord>{at("cfg.h", false), at("quote/cfg.h", false),
                                      at("inc/cfg.h", true)}));
  dir.write("cfg.h");
  EXPECT_EQ(resolve_force_include("cfg.h", c, file_there),
            (std::vector<ProbeRecord>{at("cfg.h", true)}));
  EXPECT_EQ(resolve_force_include(root + "/sys/cfg.h", c, file_there),
            (std::vector<ProbeRecord>{at("sys/cfg.h", true)}));
}
