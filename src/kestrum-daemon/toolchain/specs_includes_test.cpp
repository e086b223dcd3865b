// The files a specs file pulls in: each is read by gcc as the named one is.
#include "kestrum-daemon/toolchain/specs_search.hpp"

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

TEST(SpecsIncludes, NamesOfIncludeLines) {
  using Names = std::vector<std::string>;
  const struct {
    const char* text;
    Names names;
  } cases[] = {
      {"%include <a.specs>\n", {"a.specs"}},
      {"%include_noerr <opt.specs>\n%include   <sub/b.specs>\n*cpp:\n+ -DX\n",
       {"opt.specs", "sub/b.specs"}},
      // Blanks before the directive are skipped; one inside a spec's text counts too (a file
      // read too many only enters the key).
      {"*cc1:\n%include <in-text.specs>\n  %include <c.specs>\n", {"in-text.specs", "c.specs"}},
      {"%include\t</abs/d.specs>", {"/abs/d.specs"}},
      // Not a directive: no blank after the word, no angle brackets, nothing inside them.
      {"%includes <x>\n%include x.specs\n%include <>\n%include <open\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(specs_includes(c.text), c.names) << c.text;
}

} // namespace
} // namespace kestrum_daemon::toolchain
