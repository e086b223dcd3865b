/*
 * Checks how the daemon reads, writes and renders client depfiles, partly against real compilers
 * and partly against fixed texts. The RealDepfileTest cases build a small source tree in a
 * temporary directory, run gcc and clang there, parse the depfile they leave and compare it with
 * what the daemon's functions make from the same command line and dependency list. The remaining
 * tests need no compiler and pin down parsing, file writing, option reading, target order and
 * quoting, and the search for hidden dependency output.
 */
#include "kestrum-daemon/toolchain/client_depfile.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "kestrum-depgraph/search_list.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "testing/command_line.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_testing::read_file;
using kestrum_testing::TempDir;

// What make and ninja read from a depfile: the rule's targets and dependencies in order, and the
// set of phony targets.
struct MakeView {
  std::vector<std::string> targets;
  std::vector<std::string> deps;
  // A set, so neither the order nor the repetition of phony rules counts in a comparison, while
  // targets and dependencies must agree in order.
  std::set<std::string> phony;
  friend bool operator==(const MakeView&, const MakeView&) = default;
};

MakeView make_view(const std::string& text) {
  MakeView v;
  auto deps = depfile_dependencies(text);
  EXPECT_TRUE(deps) << text;
  v.deps = deps.value_or(std::vector<std::string>{});
  // Searching for the colon with its space keeps a drive letter such as "C:/" from ending the
  // target list.
  auto colon = text.find(": ");
  v.targets = kestrum_testing::words(text.substr(0, colon));
  // Phony rules: every later "x:" line with nothing after the colon.
  std::size_t pos = text.find('\n', colon);
  // `pos` stands on the newline before the line to be read, so the loop ends when the text stops
  // at that newline.
  while (pos != std::string::npos && pos + 1 < text.size()) {
    auto lf = text.find('\n', pos + 1);
    std::string line =
        text.substr(pos + 1, lf == std::string::npos ? std::string::npos : lf - pos - 1);
    // A line whose predecessor ends in a backslash still belongs to the first rule, so a colon at
    // its end makes no phony rule.
    if (line.ends_with(":") && !text.substr(0, pos).ends_with("\\")) {
      // Placing the name behind a made-up target "t" sends it through the same unescaping as the
      // dependencies: "inc/c$$d.h:" becomes "t: inc/c$$d.h" and gives "inc/c$d.h". Only a rule
      // with exactly one target is taken as phony.
      auto d = depfile_dependencies("t: " + line.substr(0, line.size() - 1));
      if (d && d->size() == 1) v.phony.insert(d->front());
    }
    pos = lf;
  }
  return v;
}

std::vector<NormalizedPath> system_dirs_of(const std::string& compiler) {
  platform::ProcessSpec spec{compiler, {}, {}, {}, std::nullopt, {}, {}};
  // With -v the driver prints its include search list on stderr; preprocessing the empty /dev/null
  // lets it do so without any input of its own.
  for (const char* a : {"-v", "-E", "-x", "c", "/dev/null"}) spec.args.emplace_back(a);
  auto run = platform::run_process(spec);
  EXPECT_TRUE(run);
  // No marker: every angled directory counts as a system one.
  return kestrum_depgraph::search_list::parse_search_output(platform::utf8_lossy(run->stderr_bytes),
                                                            "", NormalizedPath("/"))
      .system;
}

class RealDepfileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The space in both the directory and the file name, and the "$" in the next one, make the
    // compilers escape names in the depfile. The header in sys brings in stddef.h, so one system
    // header is reached through another.
    dir_.write("inc dir/a b.h", "#define A 1\n");
    dir_.write("inc/c$d.h", "#define C 1\n");
    dir_.write("sys/s.h", "#include <stddef.h>\n#define S 1\n");
    // Names long enough that both compilers wrap their lines, one of them at every header.
    std::string long_includes;
    for (int i = 0; i < 3; ++i) {
      // With "inc/" in front each name is 60 characters long, so two of them never share a line of
      // ordinary width.
      const std::string name =
          "a_header_name_long_enough_to_wrap_every_depfile_line_" + std::to_string(i) + ".h";
      dir_.write("inc/" + name, "#define L" + std::to_string(i) + " 1\n");
      long_includes += "#include \"" + name + "\"\n";
    }
    dir_.write("m.c", "#include \"a b.h\"\n#include \"c$d.h\"\n#include <s.h>\n" + long_includes +
                          "#include <stdio.h>\nint main(void) { return A + C + S; }\n");
  }
  void compile(const std::string& compiler, const std::string& line) {
    std::vector<std::string> args = kestrum_testing::words(line);
    // These go in after the line was split into words, since "inc dir" has to stay one argument.
    // The directories are relative, and so the depfile names the headers relative to the temporary
    // directory the compiler runs in.
    args.insert(args.end(), {"-I", "inc dir", "-Iinc", "-isystem", "sys"});
    auto run =
        platform::run_process({compiler, args, dir_.path().string(), {}, std::nullopt, {}, {}});
    EXPECT_TRUE(run && run->exit_code == 0) << line << (run ? run->stderr_bytes : "");
  }
  TempDir dir_;
};

// A depfile written after a hit is the compiler's own, byte for byte: its targets in its order,
// its escapes, its line wrapping and its phony targets.
TEST_F(RealDepfileTest, RenderedDepfileIsTheCompilersOwn) {
  struct Case {
    const char* compiler;
    const char* line;
    const char* depfile;
  };
  // The lines vary one thing at a time: where the depfile goes, phony targets, escapes in targets,
  // target order and wrapping among the targets. Given "-MT c -MQ a -MQ b -MT d", gcc starts from
  // "a b", puts c in the place of a ("c b a") and then d in the place of b, giving "c d a b";
  // clang writes "c a b d".
  for (const Case& c : {Case{"gcc", "-c m.c -o obj.o -MD", "obj.d"},
                        Case{"gcc", "-c m.c -o o.o -MD -MP -MT x$y -MQ q$z -MT two", "o.d"},
                        Case{"gcc", "-c m.c -MD -MF deps/m.dep", "deps/m.dep"},
                        Case{"clang", "-c m.c -o o.o -MD -MP", "o.d"},
                        Case{"clang", "-c m.c -o o.o -MD -MQ q1 -MT x$y -MQ q$z -MT two", "o.d"},
                        Case{"clang", "-c m.c -MD -MQ a#b", "m.d"},
                        Case{"gcc", "-c m.c -o o.o -MD -MT c -MQ a -MQ b -MT d", "o.d"},
                        Case{"clang", "-c m.c -o o.o -MD -MT c -MQ a -MQ b -MT d", "o.d"},
                        Case{"gcc",
                             "-c m.c -o o.o -MD -MT a_target_long_enough_to_wrap_0 -MT "
                             "a_target_long_enough_to_wrap_1 -MT a_target_long_enough_to_wrap_2",
                             "o.d"},
                        Case{"clang",
                             "-c m.c -o o.o -MD -MT a_target_long_enough_to_wrap_0 -MT "
                             "a_target_long_enough_to_wrap_1 -MT a_target_long_enough_to_wrap_2",
                             "o.d"},
                        Case{"g++", "-x c++ -c m.c -o sub/o.o -MD -MP", "sub/o.d"},
                        Case{"clang++", "-x c++ -c m.c -o sub/o.o -MD -MP", "sub/o.d"}}) {
    // The compilers do not create the directory of an output, so the lines that write below deps
    // and sub need both beforehand.
    std::filesystem::create_directories(dir_.path() / "deps");
    std::filesystem::create_directories(dir_.path() / "sub");
    compile(c.compiler, c.line);
    const std::string theirs = read_file(dir_.path() / c.depfile);
    ASSERT_FALSE(theirs.empty()) << c.line;
    const auto args = kestrum_testing::words(c.line);
    const DepfileRequest request = read_depfile_request(args);
    // The dependency list is taken from the compiler's own file, so a difference below comes from
    // the targets or the rendering and not from the choice of headers.
    const auto deps = depfile_dependencies(theirs);
    ASSERT_TRUE(deps);
    const bool clang = std::string_view(c.compiler).starts_with("clang");
    // Lines without -o fall back to "m.o", the object name the compiler derives from m.c.
    const std::string ours =
        render_depfile(depfile_targets(request, request.output_operand.value_or("m.o"),
                                       clang ? TargetOrder::AsGiven : TargetOrder::Gcc),
                       *deps, request.phony_targets ? PhonyTargets::Yes : PhonyTargets::No,
                       clang ? DepfileStyle::Clang : DepfileStyle::Gcc);
    EXPECT_EQ(ours, theirs) << c.line;
    // Tells, when the bytes differ, whether make would still read the same rule from both texts.
    EXPECT_EQ(make_view(ours), make_view(theirs)) << c.line;
    // Parsing and rendering could make matching mistakes that cancel out in the byte comparison;
    // finding the plain, unescaped names in the list rules that out.
    EXPECT_NE(std::find(deps->begin(), deps->end(), "inc dir/a b.h"), deps->end()) << c.line;
    EXPECT_NE(std::find(deps->begin(), deps->end(), "inc/c$d.h"), deps->end()) << c.line;
  }
}

// The full list filtered by the system directories keeps every entry of the compiler's -MMD
// list, in its order: at most more dependencies, never fewer.
TEST_F(RealDepfileTest, FilteredFullListCoversTheCompilersUserHeaderList) {
  for (const char* compiler : {"gcc", "clang"}) {
    // Without -MF the depfile takes its name from the object, so the two runs leave full.d and
    // user.d side by side.
    compile(compiler, "-c m.c -o full.o -MD");
    compile(compiler, "-c m.c -o user.o -MMD");
    const auto full = depfile_dependencies(read_file(dir_.path() / "full.d"));
    const auto user = depfile_dependencies(read_file(dir_.path() / "user.d"));
    ASSERT_TRUE(full && user);
    std::vector<NormalizedPath> sys = system_dirs_of(compiler);
    // The search list was asked for without the fixture's "-isystem sys", so that directory is
    // added by hand. It is absolute, while the list says "sys/s.h", which is resolved against the
    // directory passed as `cwd`.
    sys.push_back(NormalizedPath(dir_.file("sys")));
    const auto kept = without_system_headers(*full, sys, NormalizedPath(dir_.path().string()));
    // These fixtures hold no user header that only a system header includes, so the lists match.
    EXPECT_EQ(kept, *user) << compiler;
    // Makes sure that something was filtered out at all: the full list has at least stdio.h and
    // sys/s.h, which must be gone from the kept one.
    EXPECT_GT(full->size(), kept.size()) << compiler;
  }
}

TEST(DepfileWriteTest, ParsesContinuationsEscapesAndOnlyTheFirstRule) {
  struct Case {
    std::string text;
    std::vector<std::string> deps;
  };
  // The second text covers leading empty lines, two targets, continuations ending in LF and in
  // CRLF, and each escape; its "b.h:" rule must add nothing. A drive letter's colon does not end
  // the targets, a rule without dependencies gives an empty list and not none, and a backslash
  // before an ordinary character stays.
  for (const Case& c : std::vector<Case>{
           {"o.o: a.c b.h\n", {"a.c", "b.h"}},
           {"\n\no.o x: a.c \\\n  dir/b\\ c.h \\\r\n d$$e.h \\#f.h\n\nb.h:\n",
            {"a.c", "dir/b c.h", "d$e.h", "#f.h"}},
           {"C:/x.o: C:/a.c\n", {"C:/a.c"}},
           {"o.o:\n", {}},
           {"o.o: a\\b.c\n", {"a\\b.c"}},
       }) {
    auto got = depfile_dependencies(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.deps) << c.text;
  }
  EXPECT_FALSE(depfile_dependencies("no rule here\n"));
  EXPECT_FALSE(depfile_dependencies(""));
}

TEST(DepfileWriteTest, WritesAWholeFileAndReportsAMissingDirectory) {
  TempDir dir;
  const NormalizedPath path(dir.file("x.d"));
  dir.write("x.d", "old: stale.h\n");
  ASSERT_TRUE(write_depfile(path, "new: a.c\n"));
  EXPECT_EQ(read_file(path.path()), "new: a.c\n");
  // One entry means that the old file was replaced in place and no temporary file was left beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // The directory "none" does not exist, and writing must fail instead of creating it.
  EXPECT_FALSE(write_depfile(NormalizedPath(dir.file("none/x.d")), "a: b\n"));
}

TEST(DepfileRequestTest, ReadsTheDependencyOptions) {
  struct Case {
    const char* line;
    bool writes;
    bool user_only;
    bool phony;
    std::vector<std::string> targets;
    std::vector<std::string> run; // the line the daemon runs
  };
  // The last of -MD and -MMD decides `user_only`, yet every -MMD becomes -MD in the line to run,
  // so "-MMD -MD" runs as "-MD -MD". Values are read both joined ("-MTfoo", "-oout/a.o") and as a
  // separate argument, and only -MQ is quoted: "a$b" becomes "a$$b".
  for (const Case& c : std::vector<Case>{
           {"-c a.c -o a.o", false, false, false, {"a.o"}, {"-c", "a.c", "-o", "a.o"}},
           {"-c a.c -MMD -MF x.d", true, true, false, {"a.o"}, {"-c", "a.c", "-MD", "-MF", "x.d"}},
           {"-c a.c -MMD -MD", true, false, false, {"a.o"}, {"-c", "a.c", "-MD", "-MD"}},
           {"-c a.c -MD -MMD -MP -MTfoo -MQ a$b",
            true,
            true,
            true,
            {"foo", "a$$b"},
            {"-c", "a.c", "-MD", "-MD", "-MP", "-MTfoo", "-MQ", "a$b"}},
           {"-c a.c -oout/a.o -MD",
            true,
            false,
            false,
            {"out/a.o"},
            {"-c", "a.c", "-oout/a.o", "-MD"}},
       }) {
    const auto args = kestrum_testing::words(c.line);
    const DepfileRequest r = read_depfile_request(args);
    EXPECT_EQ(r.writes_depfile, c.writes) << c.line;
    EXPECT_EQ(r.user_headers_only, c.user_only) << c.line;
    EXPECT_EQ(r.phony_targets, c.phony) << c.line;
    // Without -MT or -MQ the single target is the -o operand as written, or "a.o" where the line
    // has none.
    EXPECT_EQ(depfile_targets(r, r.output_operand.value_or("a.o"), TargetOrder::AsGiven), c.targets)
        << c.line;
    EXPECT_EQ(with_full_dependencies(r, args), c.run) << c.line;
  }
  // -MMD only inside a response file cannot be replaced.
  EXPECT_FALSE(with_full_dependencies(read_depfile_request(kestrum_testing::words("-c a.c -MMD")),
                                      {"@args.rsp"}));
  // gcc: "t r q", as gcc writes them.
  const DepfileRequest mixed = read_depfile_request(kestrum_testing::words("-MQ q -MT t -MQ r"));
  // The quoted targets come first as "q r"; t then takes the place of q, which moves to the end.
  EXPECT_EQ(depfile_targets(mixed, "a.o", TargetOrder::Gcc),
            (std::vector<std::string>{"t", "r", "q"}));
  // The first space gets one backslash. The backslash already before the second space is doubled
  // and the space adds its own, which makes three in a row.
  EXPECT_EQ(quote_make_target("a b\\ c#d$e"), "a\\ b\\\\\\ c\\#d$$e");
}

// Dependency options the preprocessor gets past the driver, and the variables it reads, are
// found; other options passed the same way are not.
TEST(HiddenDependencyOutput, PreprocessorOptionsAndVariables) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* line;
    Env env;
    std::optional<std::string> found;
  };
  // An option behind -Xpreprocessor is reported together with it, as one text. In the last two
  // lines nothing is hidden: after "-Xpreprocessor -dD" the -MD is the driver's own option,
  // "-DX=-M" only holds "-M" inside a macro's value, and a final -Xpreprocessor has no operand to
  // look at.
  const Case cases[] = {
      {"-c a.c -Wp,-MD,a.d", {}, "-Wp,-MD,a.d"},
      {"-c a.c -Wp,-D_FORTIFY_SOURCE=2,-MMD,a.d", {}, "-Wp,-D_FORTIFY_SOURCE=2,-MMD,a.d"},
      {"-c a.c -Xpreprocessor -MD -Xpreprocessor a.d", {}, "-Xpreprocessor -MD"},
      {"-c a.c", {{"DEPENDENCIES_OUTPUT", "a.d"}}, "DEPENDENCIES_OUTPUT"},
      {"-c a.c", {{"SUNPRO_DEPENDENCIES", "a.d a.o"}}, "SUNPRO_DEPENDENCIES"},
      {"-c a.c",
       {{"CC_PRINT_HEADERS", "1"}, {"CC_PRINT_HEADERS_FILE", "h.txt"}},
       "CC_PRINT_HEADERS"},
      {"-c a.c", {{"CC_PRINT_OPTIONS", "1"}}, "CC_PRINT_OPTIONS"},
      {"-c a.c", {{"CC_LOG_DIAGNOSTICS", "1"}}, "CC_LOG_DIAGNOSTICS"},
      {"-c a.c", {{"CC_PRINT_PROC_STAT", "1"}}, "CC_PRINT_PROC_STAT"},
      {"-c a.c -Wp,-D_FORTIFY_SOURCE=2 -Xpreprocessor -dD -MD", {{"LANG", "C"}}, std::nullopt},
      {"-c a.c -Wp,-DX=-M -Xpreprocessor", {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hidden_dependency_output(kestrum_testing::words(c.line), c.env), c.found) << c.line;
}

} // namespace
} // namespace kestrum_daemon::toolchain
