/*
 * Pins the text that diagnostic gives for requests and replies, and the texts of a ProtocolError.
 * Apart from the redaction test, which searches the output for what must and must not appear, the
 * checks compare whole strings, so a renamed field or a changed separator fails them.
 */
#include "kestrum-protocol/diagnostic.hpp"

#include <gtest/gtest.h>

#include "kestrum-protocol/error.hpp"

namespace kestrum_protocol {
namespace {

TEST(Diagnostic, VariantShapes) {
  EXPECT_EQ(diagnostic(Response{Response::Pong{}}), "Pong");
  // A quote, a backslash, a newline and the byte 1 go in, and each must come out escaped. The raw
  // string keeps the expected escapes literal.
  EXPECT_EQ(diagnostic(Request{Request::Lookup{"a\"b\\c\n\x01"}}),
            R"(Lookup { cache_key: "a\"b\\c\n\u{1}" })");
  // The payload is itself a variant without fields, so it adds its name but no brackets of its
  // own.
  EXPECT_EQ(diagnostic(Response{Response::StoreResult{{StoreOutcome::Stored{}}}}),
            "StoreResult(Stored)");
  EXPECT_EQ(diagnostic(Response{Response::LookupResult{{LookupOutcome::Hit{}}}}),
            "LookupResult(Hit { artifact: ArtifactData { outputs: [], stdout: [], stderr: [], "
            "exit_code: 0 } })");
  EXPECT_EQ(diagnostic(Response{Response::SessionEnded{std::nullopt}}),
            "SessionEnded { stats: None }");
  EXPECT_EQ(
      diagnostic(Response{Response::LinkResult{1, SharedBytes::copy_of("AB"), {}, true, "w"}}),
      R"(LinkResult { exit_code: 1, stdout: [65, 66], stderr: [], cached: true, warning: Some("w") })");
}

TEST(Diagnostic, RequestWithPathsListsAndEnv) {
  Request::Compile c{"id",
                     {"-c", "a.c"},
                     NormalizedPath("/w/./x"),
                     NormalizedPath("/cc"),
                     std::vector<std::pair<std::string, std::string>>{{"A", "1"}},
                     {}};
  // The working directory went in as "/w/./x" and shows as "/w/x", because NormalizedPath has
  // already dropped the dot step. The sixth initialiser, left empty, has no place in the expected
  // text.
  EXPECT_EQ(diagnostic(Request{c}),
            R"(Compile { session_id: "id", args: ["-c", "a.c"], )"
            R"(cwd: NormalizedPath { path: "/w/x", case_key: Some("/w/x") }, )"
            R"(compiler: NormalizedPath { path: "/cc", case_key: Some("/cc") }, )"
            R"(env: Some([("A", "1")]) })");
}

TEST(Diagnostic, EnvironmentSecretsAreRedacted) {
  Request::LinkEphemeral l{7,
                           NormalizedPath("/ld"),
                           {},
                           NormalizedPath("/w"),
                           std::vector<std::pair<std::string, std::string>>{
                               {"PATH", "/bin"},
                               {"GITHUB_TOKEN", "ghp_x"},
                               {"CARGO_REGISTRIES_X_INDEX", "https://u:p@host"},
                               {"db_password", "hunter2"}},
                           {}};
  const std::string text = diagnostic(Request{l});
  // Names stay readable and only values are replaced, while an ordinary variable such as PATH
  // keeps its value. The CARGO_ entry is hidden by its prefix, and db_password shows that
  // lower-case names are caught too.
  EXPECT_NE(text.find(R"(("PATH", "/bin"))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(("GITHUB_TOKEN", "<redacted>"))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(("CARGO_REGISTRIES_X_INDEX", "<redacted>"))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(("db_password", "<redacted>"))"), std::string::npos) << text;
  for (const char* secret : {"ghp_x", "u:p@host", "hunter2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The diagnostic form names the kind of error with its values, while message() and fmt give a
// worded sentence.
TEST(Diagnostic, ProtocolErrors) {
  EXPECT_EQ(ProtocolError::deserialization("io error: ").diagnostic(),
            R"(Deserialization("io error: "))");
  EXPECT_EQ(ProtocolError::message_too_large(17).diagnostic(), "MessageTooLarge(17)");
  EXPECT_EQ(ProtocolError::version_mismatch(6, 5).diagnostic(),
            "VersionMismatch { expected: 6, received: 5 }");
  EXPECT_EQ(ProtocolError::message_too_large(17).message(), "message too large: 17 bytes");
  EXPECT_EQ(fmt::format("{}", ProtocolError::serialization("x")), "serialization error: x");
}

} // namespace
} // namespace kestrum_protocol
