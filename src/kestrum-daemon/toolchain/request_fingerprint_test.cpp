// The fingerprint's bytes are assembled here independently (plain strings, the BLAKE3 C API)
// and compared with the module's digest.
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"

#include <blake3.h>

#include <gtest/gtest.h>

namespace kestrum_daemon::toolchain {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// The whole string goes in as one update. BLAKE3 depends only on the byte sequence, so the result
// does not depend on how the tested function splits its own updates.
kestrum_hash::ContentHash blake3_of(const std::string& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  kestrum_hash::ContentHash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

// A piece of the framed layout: its length in 8 little-endian bytes, then its bytes.
std::string piece(const std::string& s) {
  std::string out;
  // Least significant byte first. "/usr/bin/gcc" has 12 characters, so its prefix is 0x0c followed
  // by seven zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((s.size() >> (8 * i)) & 0xff);
  return out + s;
}

// One request and the exact byte string its digest must cover. `bytes` is written out by hand and
// not derived from the other fields, so a change of layout shows up as a mismatch.
struct Row {
  const char* what;
  std::string compiler;
  Strings args;
  std::string cwd;
  std::optional<EnvList> env;
  std::string bytes; // what must be hashed
};

TEST(RequestFingerprint, MatchesIndependentlyAssembledBytes) {
  // The `s` suffix matters here and in the rows: it builds the string with the literal's full
  // length, whereas a conversion from `const char*` would stop at the first NUL. An octal escape
  // takes up to three digits, so no text starting with 0 to 7 may directly follow a `\0`.
  const std::string tag = "kestrum-request-v1\0"s;
  // The last row shows both counts of the framed layout: two arguments give "2", and of TERM and
  // PATH only PATH is kept, giving "1". The NUL inside "-DA\0-DB" is covered by that piece's
  // length of 7.
  const std::vector<Row> rows = {
      {"no arguments", "/usr/bin/gcc", {}, "/w", std::nullopt, tag + "/usr/bin/gcc\0/w"s},
      {"arguments each NUL-ended, empty one kept",
       "/usr/bin/gcc",
       {"-c", "", "a.c"},
       "/w",
       std::nullopt,
       tag + "/usr/bin/gcc\0-c\0\0a.c\0/w"s},
      {"paths in their key form",
       "/usr//bin/./gcc",
       {"a.c"},
       "/w/x/../y/",
       std::nullopt,
       tag + "/usr/bin/gcc\0a.c\0/w/y"s},
      {"empty client environment still marked",
       "/usr/bin/gcc",
       {"a.c"},
       "/w",
       EnvList{},
       tag + "/usr/bin/gcc\0a.c\0/w\0env\0"s},
      {"only read variables, by name, last value",
       "/usr/bin/cc",
       {"a.c"},
       "/w",
       EnvList{{"TERM", "xterm"},
               {"PATH", "/b"},
               {"CPATH", "/i"},
               {"PATH", "/a"},
               {"CARGO_PKG_NAME", "k"},
               {"CARGO_MAKEFLAGS", "-j4"},
               {"RUSTUP_TOOLCHAIN", "nightly"},
               {"SOURCE_DATE_EPOCH", "1"},
               {"CCC_OVERRIDE_OPTIONS", "+-O2"}},
       tag + "/usr/bin/cc\0a.c\0/w\0env\0"
             "CARGO_PKG_NAME=k\0CCC_OVERRIDE_OPTIONS=+-O2\0CPATH=/i\0PATH=/a\0"
             "RUSTUP_TOOLCHAIN=nightly\0SOURCE_DATE_EPOCH=1\0"s},
      {"an argument holding a NUL: every piece framed",
       "/usr/bin/gcc",
       {"-DA\0-DB"s, "a.c"},
       "/w",
       EnvList{{"TERM", "xterm"}, {"PATH", "/a"}},
       "kestrum-request-v1+framed\0"s + piece("/usr/bin/gcc") + piece("2") + piece("-DA\0-DB"s) +
           piece("a.c") + piece("/w") + piece("1") + piece("PATH") + piece("/a")},
  };
  for (const auto& r : rows)
    EXPECT_EQ(request_fingerprint(r.compiler, r.args, r.cwd, r.env), blake3_of(r.bytes)) << r.what;
}

// Each entry differs from `base` in one respect and says whether the digest may notice it.
TEST(RequestFingerprint, SplitsWhatChangesTheCompileOnly) {
  // The base has an empty environment, not an absent one, so the entries that set a variable
  // differ from it by that variable alone.
  const auto base = request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/w", EnvList{});
  struct Pair {
    const char* what;
    kestrum_hash::ContentHash other;
    bool same;
  };
  // The last entry depends on the NUL after each argument: "-c", "a.c" is hashed as "-c\0a.c\0"
  // and "-ca.c" as "-ca.c\0". Without the separators the two would be the same bytes.
  const std::vector<Pair> pairs = {
      {"arguments reordered",
       request_fingerprint("/usr/bin/gcc", Strings{"a.c", "-c"}, "/w", EnvList{}), false},
      {"another working directory",
       request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/v", EnvList{}), false},
      {"another compiler",
       request_fingerprint("/usr/bin/g++", Strings{"-c", "a.c"}, "/w", EnvList{}), false},
      {"no client environment (the daemon's applies)",
       request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/w", std::nullopt), false},
      {"PATH set",
       request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/w", EnvList{{"PATH", "/x"}}),
       false},
      {"a variable that makes the compiler write output of its own",
       request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/w",
                           EnvList{{"CC_PRINT_HEADERS", "1"}}),
       false},
      {"a variable nothing reads",
       request_fingerprint("/usr/bin/gcc", Strings{"-c", "a.c"}, "/w", EnvList{{"TERM", "dumb"}}),
       true},
      {"an argument boundary moved",
       request_fingerprint("/usr/bin/gcc", Strings{"-ca.c"}, "/w", EnvList{}), false},
  };
  // Comparing the equality with `same` tests both directions: a digest that ignored a field fails
  // a `false` entry, and one that took in the whole environment fails the TERM entry.
  for (const auto& p : pairs) EXPECT_EQ(p.other == base, p.same) << p.what;
}

// Joined with NULs, each pair below gives one byte string; each names another compile.
TEST(RequestFingerprint, ANulInsideAPieceIsNoBoundary) {
  struct Request {
    std::string compiler;
    Strings args;
    std::string cwd;
    std::optional<EnvList> env;
    kestrum_hash::ContentHash print() const {
      return request_fingerprint(compiler, args, cwd, env);
    }
  };
  struct Pair {
    const char* what;
    Request a, b;
  };
  // In each pair `a` holds a NUL inside one piece and so takes the framed layout, while `b` takes
  // the plain one. For the first pair the plain layout would give both
  // "/usr/bin/gcc\0-DA\0-DB\0a.c\0/w\0env\0" after the tag.
  const std::vector<Pair> pairs = {
      {"two arguments in one",
       {"/usr/bin/gcc", {"-DA\0-DB"s, "a.c"}, "/w", EnvList{}},
       {"/usr/bin/gcc", {"-DA", "-DB", "a.c"}, "/w", EnvList{}}},
      {"an argument inside the compiler path",
       {"/usr/bin/gcc\0-DA"s, {"a.c"}, "/w", std::nullopt},
       {"/usr/bin/gcc", {"-DA", "a.c"}, "/w", std::nullopt}},
      {"the last argument inside the working directory",
       {"/usr/bin/gcc", {"-c"}, "a.c\0/w"s, std::nullopt},
       {"/usr/bin/gcc", {"-c", "a.c"}, "/w", std::nullopt}},
      {"two variables in one value",
       {"/usr/bin/gcc", {"a.c"}, "/w", EnvList{{"CPATH", "/i\0PATH=/a"s}}},
       {"/usr/bin/gcc", {"a.c"}, "/w", EnvList{{"CPATH", "/i"}, {"PATH", "/a"}}}},
  };
  for (const auto& p : pairs) EXPECT_NE(p.a.print(), p.b.print()) << p.what;
  // The child reads "CPATH=/i=x" as CPATH with the value "/i=x", however the pair was split.
  EXPECT_EQ((Request{"/usr/bin/gcc", {"a.c"}, "/w", EnvList{{"CPATH=/i", "x"}}}.print()),
            (Request{"/usr/bin/gcc", {"a.c"}, "/w", EnvList{{"CPATH", "/i=x"}}}.print()));
}

} // namespace
} // namespace kestrum_daemon::toolchain
