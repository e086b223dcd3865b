// Pairs of real compiles that differ only in where the output goes, or in an operand beside the
// source: a context key never sees the output's name, so where the objects (or the files
// written beside them) differ, the line must not be stored at all; where they are the same, it
// stays cacheable.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler {
namespace {

using kestrum_testing::TempDir;
using kestrum_testing::words;

// What one compile wrote: every regular file under the directory that was not there before.
struct Run {
  std::map<std::string, std::string> written; // relative path -> content
};

std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
  return out;
}

std::string content_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sources for the pairs; both lines of a pair run here, as debug information names the working
// directory.
struct Workspace {
  TempDir dir;
  Workspace() {
    dir.write("a.c", "int f(int x) { return x + 1; }\n");
    dir.write("b.s", ".text\n.globl g\ng:\n ret\n");
    dir.write("c.s", ".text\n.globl h\nh:\n ret\n");
    std::filesystem::create_directories(dir.path() / "one");
    std::filesystem::create_directories(dir.path() / "two");
  }

  // Runs the line and takes away every file it wrote.
  std::optional<Run> compile(const std::string& tool, const std::string& line) const {
    const auto before = files_under(dir.path());
    const auto run = run_probe(tool, words(line), dir.path().string(), nullptr);
    Run out;
    for (const auto& f : files_under(dir.path())) {
      if (before.contains(f)) continue;
      out.written[f] = content_of(dir.path() / f);
      std::filesystem::remove(dir.path() / f);
    }
    if (!run || run->exit_code != 0) return std::nullopt;
    return out;
  }
};

// Whether the compile path stores nothing for `line` run in `dir`.
bool refused(const std::string& tool, const std::string& line) {
  const auto parsed = parse_invocation(tool, words(line));
  if (!parsed) return true;
  const auto* single = std::get_if<Single>(&*parsed);
  struct stat st {};
  return single && single->unit.output.path().starts_with("/") &&
         ::stat(single->unit.output.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The one output a cacheable line predicts, relative to the working directory.
std::optional<std::string> predicted_output(const std::string& tool, const std::string& line) {
  const auto parsed = parse_invocation(tool, words(line));
  if (!parsed || !std::holds_alternative<Single>(*parsed)) return std::nullopt;
  return std::get<Single>(*parsed).unit.output.path();
}

// The file named `output` among those written, and the others.
std::pair<std::string, std::map<std::string, std::string>> split(const Run& run,
                                                                 const std::string& output) {
  auto rest = run.written;
  std::string object;
  if (auto it = rest.find(output); it != rest.end()) {
    object = it->second;
    rest.erase(it);
  }
  return {object, rest};
}

// Refused: the two results differ or more is written than the result, so nothing may be
// stored. Control: the two write one identical object each and stay cacheable.
enum class Verdict { Refused, Control };

TEST(OutputPairs, StoredOnlyWhereTheResultIsAllThereIs) {
  struct Pair {
    const char* tool;
    const char* a;
    const char* b;
    const char* a_output; // what line a writes as its result
    const char* b_output;
    Verdict verdict;
  };
  constexpr auto R = Verdict::Refused;
  constexpr auto C = Verdict::Control;
  const Pair pairs[] = {
      {"gcc", "-c -g -gsplit-dwarf a.c -o x.o", "-c -g -gsplit-dwarf a.c -o y.o", "x.o", "y.o", R},
      {"clang", "-c -g -gsplit-dwarf a.c -o x.o", "-c -g -gsplit-dwarf a.c -o y.o", "x.o", "y.o",
       R},
      {"gcc", "-c --coverage a.c -o one/a.o", "-c --coverage a.c -o two/a.o", "one/a.o", "two/a.o",
       R},
      {"clang", "-c --coverage a.c -o one/a.o", "-c --coverage a.c -o two/a.o", "one/a.o",
       "two/a.o", R},
      {"gcc", "-c -ftest-coverage a.c -o x.o", "-c -ftest-coverage a.c -o y.o", "x.o", "y.o", R},
      {"gcc", "-c -fprofile-arcs a.c -o one/a.o", "-c -fprofile-arcs a.c -o two/a.o", "one/a.o",
       "two/a.o", R},
      {"clang", "-c -fprofile-arcs a.c -o one/a.o", "-c -fprofile-arcs a.c -o two/a.o", "one/a.o",
       "two/a.o", R},
      {"gcc", "-c -fprofile-generate a.c -o one/a.o", "-c -fprofile-generate a.c -o two/a.o",
       "one/a.o", "two/a.o", R},
      // One more operand compiled by the same run: its object is no part of a stored result.
      {"gcc", "-c a.c b.s", "-c a.c c.s", "a.o", "a.o", R},
      {"clang", "-c a.c b.s", "-c a.c c.s", "a.o", "a.o", R},
      {"gcc", "-c a.c -o x.o", "-c a.c -o one/y.o", "x.o", "one/y.o", C},
      {"gcc", "-c -g a.c -o x.o", "-c -g a.c -o one/y.o", "x.o", "one/y.o", C},
      {"clang", "-c -g a.c -o x.o", "-c -g a.c -o one/y.o", "x.o", "one/y.o", C},
      {"gcc", "-c -O2 -fprofile-use a.c -o x.o", "-c -O2 -fprofile-use a.c -o y.o", "x.o", "y.o",
       C},
  };
  std::size_t compared = 0;
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.tool) + ": " + p.a + " | " + p.b);
    const Workspace ws;
    const auto a = ws.compile(p.tool, p.a);
    const auto b = ws.compile(p.tool, p.b);
    if (!a || !b) continue; // the tool is missing or refuses the option here
    ++compared;
    const auto [a_object, a_rest] = split(*a, p.a_output);
    const auto [b_object, b_rest] = split(*b, p.b_output);
    const bool same = a_object == b_object && a_rest.empty() && b_rest.empty();
    if (p.verdict == Verdict::Refused) {
      EXPECT_FALSE(same); // the premise holds with the tools installed here
      EXPECT_TRUE(refused(p.tool, p.a));
      EXPECT_TRUE(refused(p.tool, p.b));
    } else {
      EXPECT_TRUE(same) << "objects differ";
      EXPECT_FALSE(a_object.empty());
      EXPECT_EQ(predicted_output(p.tool, p.a), p.a_output);
      EXPECT_EQ(predicted_output(p.tool, p.b), p.b_output);
    }
  }
  EXPECT_GE(compared, std::size(pairs) / 2); // gcc and clang are installed where tests run
  // Nothing is kept of a compile into a device.
  EXPECT_TRUE(refused("gcc", "-c a.c -o /dev/null"));
}

} // namespace
} // namespace kestrum_compiler
