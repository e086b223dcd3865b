/*
 * Checks the expansion on real files in a temporary directory, and against what gcc and clang make
 * of the same files. `write_all` lays the files out, and `expand` runs the expansion with that
 * directory as the working directory and the plain file reader. For gcc, `gcc_options` takes the
 * options back out of a `-###` listing and `as_gcc_lists` rewrites our arguments the way gcc lists
 * them, so that the two lists can be compared one to one. The comparisons need the compilers
 * installed and are skipped without them.
 */
#include "kestrum-compiler/response_expand.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kestrum-compiler/tool_probe.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler::response_file {
namespace {

using kestrum_testing::TempDir;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

void write_all(const TempDir& dir, const Files& files) {
  for (const auto& [name, text] : files) dir.write(name, text);
}

// The temporary directory stands in for the client's working directory, so a relative `top` and
// the relative names nested in it do not depend on where the test process runs.
std::expected<Strings, ResponseFileError> expand(const TempDir& dir, std::string_view top,
                                                 Syntax syntax = Syntax::Quoted) {
  return expand_response_file(top, dir.path().string(), syntax, read_response_file);
}

TEST(ExpandResponseFile, NestedFilesAndLimits) {
  TempDir dir;
  write_all(dir, {
                     {"dir/outer.rsp", "-DA=1 @inner.rsp -DC=3"},
                     {"inner.rsp", "-DN=cwd"},
                     {"dir/inner.rsp", "-DN=dir"},
                     {"twice.rsp", "@inner.rsp @inner.rsp"},
                     {"self.rsp", "-DS @self.rsp"},
                     {"ring1.rsp", "@ring2.rsp"},
                     {"ring2.rsp", "@ring1.rsp"},
                     {"rustc.rsp", "--cfg\n@inner.rsp\n"},
                     {"at.rsp", "@ -DX"},
                 });
  // Resolved against the working directory, as the compilers open it.
  EXPECT_EQ(expand(dir, "dir/outer.rsp"), (Strings{"-DA=1", "-DN=cwd", "-DC=3"}));
  // An absolute top-level path changes nothing for the nested name: "@inner.rsp" still gives
  // -DN=cwd, not the -DN=dir that lies beside the including file.
  EXPECT_EQ(expand(dir, (dir.path() / "dir/outer.rsp").string()),
            (Strings{"-DA=1", "-DN=cwd", "-DC=3"}));
  EXPECT_EQ(expand(dir, "twice.rsp"), (Strings{"-DN=cwd", "-DN=cwd"}));
  EXPECT_EQ(expand(dir, "at.rsp"), (Strings{"@", "-DX"})); // an at sign alone is an argument
  // The same "@inner.rsp" would be followed in the quoted syntax; here it has to come back as
  // text.
  EXPECT_EQ(expand(dir, "rustc.rsp", Syntax::LinePerArgument), (Strings{"--cfg", "@inner.rsp"}));

  // Circular errors carry the canonical path, so the expected text must start from the resolved
  // directory: the temporary directory may itself be reached through a link.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(expand(dir, "self.rsp").error().message(),
            "circular response file reference: '" + root + "/self.rsp'");
  // The error names the file that is reached again, ring1, and not ring2, which holds the
  // reference to it.
  EXPECT_EQ(expand(dir, "ring1.rsp").error().message(),
            "circular response file reference: '" + root + "/ring1.rsp'");

  // Depths 0 to 9 are read; a file at depth 10 is one too many.
  for (int level = 0; level < 10; ++level)
    dir.write("chain" + std::to_string(level) + ".rsp",
              "-DL" + std::to_string(level) + " @chain" + std::to_string(level + 1) + ".rsp");
  dir.write("chain10.rsp", "-DL10");
  // Starting at chain1 puts chain10 at depth 9, the last one allowed: ten files with one -DL each,
  // from -DL1 to -DL10.
  const auto ten = expand(dir, "chain1.rsp");
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->back(), "-DL10");
  // One file earlier in the chain, chain10 falls at depth 10. The expected path is the joined one,
  // not the canonical one as for a circular reference.
  const auto eleven = expand(dir, "chain0.rsp");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message(),
            "response file nesting too deep (max 10): '" + dir.path().string() + "/chain10.rsp'");
}

TEST(ReadResponseFile, RefusesWhatItCannotReadAsText) {
  TempDir dir;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  dir.write("bad.rsp", "-DX=\xFF");
  const std::string fifo = (dir.path() / "fifo.rsp").string();
  // Nothing writes to this pipe, so a reader that opened it in the ordinary blocking way would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "d.rsp");
  const std::string root = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string name;
    std::string message;
  };
  // A missing file has no canonical path, so its message shows the path as joined; the other three
  // resolve first and are reported under `root`.
  const Case cases[] = {
      {"missing.rsp", "failed to read response file '" + dir.path().string() +
                          "/missing.rsp': No such file or directory (os error 2)"},
      {"fifo.rsp", "failed to read response file '" + root + "/fifo.rsp': not a regular file"},
      {"d.rsp", "failed to read response file '" + root + "/d.rsp': not a regular file"},
      {"bad.rsp",
       "failed to read response file '" + root + "/bad.rsp': stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = expand(dir, c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The arguments gcc shows for the options it was given, from the COLLECT_GCC_OPTIONS line of
// `gcc -###`: each one in single quotes, a quote inside written '\''.
std::optional<Strings> gcc_options(const std::string& listing) {
  const std::string_view key = "COLLECT_GCC_OPTIONS=";
  const auto at = listing.find(key);
  if (at == std::string::npos) return std::nullopt;
  // Without a line feed `find` gives npos and the length comes out huge, which `substr` cuts to
  // the end of the text.
  const std::string_view line =
      std::string_view(listing).substr(at + key.size(), listing.find('\n', at) - at - key.size());
  Strings out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // Text outside quotes means the listing is not in the expected form; giving up here makes the
    // test fail with the listing rather than compare wrong arguments.
    if (line[i] != '\'') return std::nullopt;
    std::string arg;
    for (++i; i < line.size(); ++i) {
      if (line[i] != '\'') {
        // For 'it'\''s' the loop copies "it", finds the four characters '\'' and adds one quote,
        // then copies "s". The `i += 3` and the loop's own `++i` together pass all four.
        arg.push_back(line[i]);
      } else if (line.substr(i, 4) == "'\\''") {
        arg.push_back('\'');
        i += 3;
      } else {
        // `break` skips the loop's increment, so the closing quote is passed here; left in place,
        // it would be taken as the opening quote of another argument.
        ++i;
        break;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// gcc lists "-DX" as "-D" "X".
Strings as_gcc_lists(const Strings& args) {
  Strings out;
  for (const auto& a : args) {
    // The size check leaves a bare "-D" alone, which would otherwise gain an empty second entry.
    if (a.size() > 2 && a.starts_with("-D")) {
      out.push_back("-D");
      out.push_back(a.substr(2));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// Each case is expanded here and also given to `gcc -###`, which prints its commands without
// running them. The text with a NUL byte is built with its length, 19, because a plain literal
// would end at that byte.
TEST(ExpandResponseFile, ReadsAsGccReads) {
  // Every file yields only -D options, so gcc takes every argument and lists it in order.
  const Files cases[] = {
      {{"top.rsp", "-DX=\"a b\" '-DY=c d' -DZ=\\\"q\\\" -DW=a\\ b -DV=x\\\\y -DU=\\n"}},
      {{"top.rsp", "-DT=\"in\\\"dq\" -DS='s\\q' -DR=\"\" -DQ='it'\\''s' -DP=\"it's\""}},
      {{"top.rsp", "-DA=1\v-DB=2\f-DC=3\r\n-DD=4\t-DE=\"x\ty\""}},
      {{"top.rsp", std::string("-DA=1 -DB=x\0y -DC=3", 19)}},
      {{"top.rsp", "-DA=#x # -DB"}},
      {{"top.rsp", "-DA=\"open quote"}},
      {{"top.rsp", "-DA=trailing\\"}},
      {{"top.rsp", "-DO=1 @sub/inner.rsp -DO=3"},
       {"sub/inner.rsp", "-DI=\"sub dir\" @inner.rsp"},
       {"inner.rsp", "-DI=working"},
       {"sub/sub/inner.rsp", "-DI=wrong"}},
      {{"top.rsp", "-DK=\"caf\xC3\xA9 \xE2\x82\xAC\""}},
  };
  int compared = 0;
  for (const auto& files : cases) {
    SCOPED_TRACE(files.at("top.rsp"));
    // A fresh directory for each case keeps one case's inner.rsp from being found by another.
    TempDir dir;
    write_all(dir, files);
    dir.write("a.c", "int a;\n");
    // This comes before gcc is run, so an expansion that fails is reported even on a machine
    // without gcc.
    const auto ours = expand(dir, "top.rsp");
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    const auto run =
        run_probe("gcc", {"-###", "@top.rsp", "-c", "a.c"}, dir.path().string(), nullptr);
    if (!run || run->exit_code != 0) continue; // no gcc here
    const auto listed = gcc_options(run->output);
    ASSERT_TRUE(listed.has_value()) << run->output;
    // gcc adds "-c" and its tuning options after the file's arguments.
    const auto end = std::find(listed->begin(), listed->end(), "-c");
    EXPECT_EQ(as_gcc_lists(*ours), Strings(listed->begin(), end));
    ++compared;
  }
  // A pass therefore means that at least one case was really compared.
  if (compared == 0) GTEST_SKIP() << "gcc not installed";
}

// The two inner.rsp files differ in their value, so the listing shows which of them clang opened.
TEST(ExpandResponseFile, ClangResolvesNestedFilesLikeGcc) {
  TempDir dir;
  write_all(dir, {{"dir/outer.rsp", "@inner.rsp"},
                  {"inner.rsp", "-DN=working"},
                  {"dir/inner.rsp", "-DN=including"},
                  {"a.c", "int a;\n"}});
  const auto run =
      run_probe("clang", {"-###", "@dir/outer.rsp", "-c", "a.c"}, dir.path().string(), nullptr);
  if (!run || run->exit_code != 0) GTEST_SKIP() << "clang not installed";
  // The quotes are part of the search, so that the whole argument has to match and not just a
  // piece of a longer one.
  EXPECT_NE(run->output.find("\"N=working\""), std::string::npos) << run->output;
  EXPECT_EQ(expand(dir, "dir/outer.rsp"), (Strings{"-DN=working"}));
}

} // namespace
} // namespace kestrum_compiler::response_file
