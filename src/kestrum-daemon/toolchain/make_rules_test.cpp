// The three readers of Make rules side by side: the dependency graph's record of a compiler's
// depfile, the client depfile's list that a hit writes again, and rustc's dep-info. Each writer
// escapes differently, so one text can read three ways; every row pins what each reads.
#include <gtest/gtest.h>

#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "kestrum-daemon/toolchain/rustc_outputs.hpp"
#include "kestrum-depgraph/depfile.hpp"

namespace kestrum_daemon::toolchain {
namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "|") + t;
  return out;
}

std::string compiler_reads(std::string_view text) {
  auto read = kestrum_depgraph::depfile::parse_depfile(text, "s.c", "");
  if (!read) return "(" + read.error().message() + ")";
  std::vector<std::string> texts;
  for (const auto& p : read->resolved_includes) texts.push_back(p.path());
  return joined(texts);
}

std::string client_reads(std::string_view text) {
  auto deps = depfile_dependencies(text);
  return deps ? joined(*deps) : "(no rule)";
}

std::string rustc_reads(std::string_view text) {
  return joined(dep_info_texts(text));
}

TEST(MakeRulesTest, EachReaderKeepsItsOwnRules) {
  struct Case {
    std::string_view text;
    std::string compiler; // "|" between texts; "(...)" when it reads none
    std::string client;
    std::string rustc;
  };
  const Case cases[] = {
      {"o.o: a.c b.h\n", "a.c|b.h", "a.c|b.h", "a.c|b.h"},
      // The source is the depgraph's own entry, not one of its dependencies.
      {"o.o: s.c a.h\n", "a.h", "s.c|a.h", "s.c|a.h"},
      {"o.o: my\\ dir/x.h\n", "my dir/x.h", "my dir/x.h", "my dir/x.h"},
      // The compilers escape "#"; rustc writes it raw, and only a line it starts is a comment.
      {"o.o: a\\#b.h\n", "a#b.h", "a#b.h", "a\\#b.h"},
      {"lib.rlib: src/a#b.rs src/c.rs\n", "src/a#b.rs|src/c.rs", "src/a#b.rs|src/c.rs",
       "src/a#b.rs|src/c.rs"},
      {"# env-dep:X=1\nlib.rlib: src/a.rs\n", "X=1|src/a.rs", "(no rule)", "src/a.rs"},
      // The compilers double "$"; rustc does not.
      {"o.o: a$$b.h c$d.h\n", "a$b.h|c$d.h", "a$b.h|c$d.h", "a$$b.h|c$d.h"},
      {"o.o: a\\\tb.h\n", "a\\|b.h", "a\tb.h", "a\\|b.h"},
      {"o.o: a\\:b c:\n", "a\\:b", "a\\:b|c:", "a\\:b|c:"},
      // Continuations, which rustc never writes.
      {"o.o: a.c \\\n  b.h \\\r\n c.h\n", "a.c|b.h|c.h", "a.c|b.h|c.h", "a.c|\\"},
      {"o.o: a.c \\\rb.h\n", "a.c|b.h", "a.c|\\\rb.h", "a.c|\\|b.h"},
      {"o.o: a.c \\", "a.c|\\", "a.c", "a.c|\\"},
      // Further rules: -MP's phony targets, another rule's targets and dependencies.
      {"o.o: a.c b.h\nb.h:\n\nx.o: c.h\n", "a.c|b.h|c.h", "a.c|b.h", "a.c|b.h|c.h"},
      {"o.o: a.c\ny.o z.o: d.h\n", "a.c|y.o|d.h", "a.c", "a.c|d.h"},
      {"o.o: a.h a.h\nx: a.h\n", "a.h", "a.h|a.h", "a.h"},
      // The separating colon.
      {"C:/w/x.o: C:/w/a.c\n", "C:/w/a.c", "C:/w/a.c", "C:/w/a.c"},
      {"o.o:a.c b.h\n", "a.c|b.h", "(no rule)", ""},
      {"\n \n\to.o: a.c\n", "a.c", "a.c", "a.c"},
      {"o.o: a.c\r\nb.h:\r\n", "a.c", "a.c", "a.c"},
      {"a.c b.h\n", "(malformed depfile: no colon separator found)", "(no rule)", ""},
      {" \n", "(malformed depfile: empty depfile content)", "(no rule)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiler_reads(c.text), c.compiler) << c.text;
    EXPECT_EQ(client_reads(c.text), c.client) << c.text;
    EXPECT_EQ(rustc_reads(c.text), c.rustc) << c.text;
  }
}

} // namespace
} // namespace kestrum_daemon::toolchain
