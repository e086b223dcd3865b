/*
 * Pins down the two tokenizers, the syntax chosen for some compiler families, and the wording of
 * the errors. The tokenizer tests are tables of a text and the arguments expected from it, and
 * nothing here reads a file.
 */
#include "kestrum-compiler/response_file.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrum_compiler::response_file {
namespace {

using Strings = std::vector<std::string>;

TEST(ResponseFileContent, QuotedSyntax) {
  struct Case {
    std::string_view text;
    Strings args;
  };
  // The texts are C++ literals, so each backslash the tokenizer sees is written twice. Unlike in a
  // shell, a backslash also escapes inside single quotes: 'a\nb' gives "anb". The text with a NUL
  // byte needs its explicit length of 7, since a view made from the bare literal would stop before
  // that byte and leave nothing to test.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\v\f  ", {}},
      {"a \"b c\" 'd e'", {"a", "b c", "d e"}},
      {"x\"y z\"w", {"xy zw"}},
      // A backslash takes the next character as it is, inside quotes and outside.
      {"-DX=\\\"a\\\"", {"-DX=\"a\""}},
      {"\"a\\nb\" \"q\\\"\" \"s\\\\\"", {"anb", "q\"", "s\\"}},
      {"'a\\nb' 'it'\\''s'", {"anb", "it's"}},
      {"a\\ b c\\\nd", {"a b", "c\nd"}},
      {"back\\slash \\\\", {"backslash", "\\"}},
      {"\"ends in backslash\\", {"ends in backslash"}},
      {"trailing\\", {"trailing"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a \"\" b '' c", {"a", "", "b", "", "c"}},
      {"\"unterminated run", {"unterminated run"}},
      {"'unterminated too", {"unterminated too"}},
      {"@nested.rsp -I\"inc dir\"", {"@nested.rsp", "-Iinc dir"}},
      {"a\fb\vc\r\nd", {"a", "b", "c", "d"}},
      {"# no comment", {"#", "no", "comment"}},
      {std::string_view("a b\0c d", 7), {"a", "b"}}, // nothing after a NUL byte
      {"caf\xC3\xA9 \"\xE2\x82\xAC x\"", {"caf\xC3\xA9", "\xE2\x82\xAC x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_response_file_content(c.text), c.args) << c.text;
}

TEST(ResponseFileContent, LinePerArgumentSyntax) {
  struct Case {
    std::string_view text;
    Strings args;
  };
  const Case cases[] = {
      {"", {}},
      {"--crate-type\nlib\n", {"--crate-type", "lib"}},
      {"--crate-type\r\nlib\r\n--cfg\r\nfeature=\"x y\"",
       {"--crate-type", "lib", "--cfg", "feature=\"x y\""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"with space\\n 'quote'\n@not-nested", {"with space\\n 'quote'", "@not-nested"}},
      {"lone\r", {"lone\r"}},
  };
  // Going through `syntax_for` and `parse_content` checks the choice of tokenizer along with the
  // splitting.
  for (const auto& c : cases)
    EXPECT_EQ(parse_content(syntax_for(CompilerFamily::Rustc), c.text), c.args) << c.text;
  EXPECT_EQ(syntax_for(CompilerFamily::Clang), Syntax::Quoted);
  EXPECT_EQ(syntax_for(CompilerFamily::Msvc), Syntax::Windows);
  // Taken by lines, the same text would give "a" and "b c", so this shows that the quoted
  // tokenizer was chosen.
  EXPECT_EQ(parse_content(Syntax::Quoted, "a\nb c"), (Strings{"a", "b", "c"}));
}

TEST(ResponseFileError, DisplayTexts) {
  // The "/./" is gone from the expected text because `NormalizedPath` removes it.
  const ResponseFileError read{ReadFailed{kestrum_core::NormalizedPath("/w/./a.rsp"),
                                          platform::IoError::from_errno(ENOENT)}};
  EXPECT_EQ(read.message(), "failed to read response file '/w/a.rsp': No such file or directory "
                            "(os error 2)");
  const ResponseFileError circular{Circular{kestrum_core::NormalizedPath("/w/b.rsp")}};
  // Formats the error itself, which goes through the `fmt::formatter` specialization, where the
  // other checks call `message()`.
  EXPECT_EQ(fmt::format("{}", circular), "circular response file reference: '/w/b.rsp'");
  // The byte 0xFF is not valid UTF-8 and shows up in the message as U+FFFD, the three bytes EF BF
  // BD.
  const ResponseFileError deep{TooDeep{kestrum_core::NormalizedPath("/w/bad\xFF.rsp")}};
  EXPECT_EQ(deep.message(), "response file nesting too deep (max 10): '/w/bad\xEF\xBF\xBD.rsp'");
}

} // namespace
} // namespace kestrum_compiler::response_file
