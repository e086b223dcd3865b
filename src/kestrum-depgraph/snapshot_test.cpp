/*
 * Checks that a dependency graph survives being written to a file and read back. Data goes from a
 * DepGraph through to_snapshot to records, through encode to bytes, and back through decode and
 * from_snapshot; save_to_file and load_from_file cover the same path on disk. Expected bytes are
 * placed by hand with Bytes rather than by the writer, so a change of layout shows up even when
 * writer and reader change together. fill_one_context and one_context_payload describe the same
 * graph twice and must be changed together; the mutation test also relies on that payload's
 * positions.
 */
#include "kestrum-depgraph/snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

using namespace kestrum_depgraph::snapshot;
using kestrum_core::NormalizedPath;
using kestrum_depgraph::graph::ContextEntry;
using kestrum_depgraph::graph::ContextState;
using kestrum_depgraph::graph::DepGraph;
using kestrum_depgraph::graph::FileNode;
using kestrum_depgraph::graph::MonoClock;
using kestrum_depgraph::scanner::IncludeKind;
using kestrum_hash::ContentHash;
using kestrum_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Its eight bytes all differ, so a swapped, shifted or shortened timestamp cannot compare equal.
constexpr std::uint64_t kTime = 0x0123456789ABCDEFull;

ContentHash h(std::string_view s) {
  return kestrum_hash::hash_bytes(s);
}

// Bytes laid out by hand at fixed positions.
struct Bytes {
  // Starts as all zeros, so padding, empty short strings and zero fields need no call; the layouts
  // below write only the other bytes.
  std::string b;
  explicit Bytes(std::size_t n) : b(n, '\0') {}
  // Writes as many bytes as T has, in the machine's own byte order. The argument's type therefore
  // sets the field width, which is why callers spell out std::uint8_t{1} or std::uint32_t{3}.
  // There is no bounds check: pos plus the size must lie within b.
  template <typename T> Bytes& at(std::size_t pos, T v) {
    std::memcpy(b.data() + pos, &v, sizeof v);
    return *this;
  }
  Bytes& text(std::size_t pos, std::string_view s) {
    std::memcpy(b.data() + pos, s.data(), s.size());
    return *this;
  }
  Bytes& hash(std::size_t pos, const ContentHash& c) {
    std::memcpy(b.data() + pos, c.bytes.data(), 32);
    return *this;
  }
  // Short form of a string: up to 7 bytes of text in place and the length in byte 7. Longer text
  // would run into the length byte, so 8 bytes and more need long_string.
  Bytes& short_string(std::size_t pos, std::string_view s) {
    text(pos, s);
    return at(pos + 7, static_cast<std::uint8_t>(s.size()));
  }
  // Long form: the length, then the distance from this record to its text. Text lies before its
  // record, so the distance is negative: a record at 84 with text at 68 stores -16. In
  // little-endian order byte 7 is then 0xFF, which cannot be taken for a short length of 0 to 7.
  Bytes& long_string(std::size_t pos, std::uint32_t len, std::size_t text_pos) {
    at(pos, len);
    return at(pos + 4, static_cast<std::int32_t>(text_pos - pos));
  }
  // A vector is a signed distance from its own position to the array, then the element count.
  // Arrays precede the records that name them, hence the signed subtraction: vec(24, 0, 1) stores
  // -24 and 1. Empty vectors still store a distance.
  Bytes& vec(std::size_t pos, std::size_t array_pos, std::uint32_t count) {
    at(pos, static_cast<std::int32_t>(static_cast<std::int64_t>(array_pos) -
                                      static_cast<std::int64_t>(pos)));
    return at(pos + 4, count);
  }
};

// Puts the 16-byte header in front: four magic bytes, the version as u32 and the payload size as
// u64. The size is taken from the string passed in, so a shortened payload still gets a header
// that agrees with it.
std::string file_of(const std::string& payload) {
  Bytes header(16);
  header.text(0, "KMDG").at(4, std::uint32_t{4}).at(8, std::uint64_t{payload.size()});
  return header.b + payload;
}

// The one-context graph and its payload, laid out field by field.
const ContentHash kKey = h("key"), kArtifact = h("artifact"), kSourceHash = h("source");

// Every value here has its counterpart in one_context_payload. The texts are chosen to cover both
// string forms, such as "/p/a.h" in place and "/p/main.c" apart from its record.
void fill_one_context(DepGraph& g) {
  g.files().insert(NormalizedPath("/p/a.h"),
                   FileNode{{{"b.h", IncludeKind::Angled, 3}}, MonoClock::now()});
  ContextEntry e;
  e.context.source_file = NormalizedPath("/p/main.c");
  e.context.user = {NormalizedPath("/inc")};
  e.context.defines = {"X=1"};
  e.context.unknown_flags = {"-fPIC"};
  e.resolved_includes = {NormalizedPath("/p/include/a.h")};
  e.unresolved_includes = {"gen.h"};
  e.last_file_hashes = {{NormalizedPath("/p/main.c"), kSourceHash}};
  e.last_used = MonoClock::now();
  e.artifact_key = kArtifact;
  e.state = ContextState::Updated;
  e.kind = kestrum_depgraph::graph::ContextKind::Rustc;
  // One variable with a value and one that was unset. The unset one is written with an empty value
  // and presence 0, so the presence byte is what tells it from a variable set to the empty string.
  e.env_deps =
      kestrum_depgraph::graph::EnvDeps{{"CARGO_PKG_NAME", "kestrum"}, {"OPT", std::nullopt}};
  // Goes with the single resolved include; the random test below likewise adds one entry per
  // resolved include.
  e.include_dirs = {1};
  // A link on the way to the include, and a directory a ".." stepped out of.
  e.links.links = {{NormalizedPath("/p/lnk"), "include"}, {NormalizedPath("/p/up"), ""}};
  e.links.files = {{NormalizedPath("/p/lnk/a.h"), NormalizedPath("/p/include/a.h")}};
  g.contexts().insert(kKey, std::move(e));
}

std::string one_context_payload() {
  // 544 is the end of the context record at 284 + 216 = 500, padded to 504 because the root must
  // start at a multiple of 8, plus the 40 bytes of the root.
  Bytes p(544);
  // The file node's include array, then the file array.
  p.short_string(0, "b.h").at(8, std::uint32_t{3}).at(12, std::uint8_t{1});
  p.short_string(16, "/p/a.h").vec(24, 0, 1);
  // The context's parts in field order.
  p.text(32, "/p/main.c");      // source text, 32..41; iquote empty at 44
  p.short_string(44, "/inc");   // user array at 44; system and after empty at 52
  p.short_string(52, "X=1");    // defines at 52; flags, force includes empty at 60
  p.short_string(60, "-fPIC");  // unknown at 60
  p.text(68, "/p/include/a.h"); // 68..82, padding to 84
  p.long_string(84, 14, 68);    // resolved at 84
  p.short_string(92, "gen.h");  // unresolved at 92
  // The same path is written a second time although its text already stands at 32: a text belongs
  // to exactly one record, and the "text used twice" mutation below expects sharing to be
  // rejected.
  p.text(100, "/p/main.c");     // 100..109, padding to 112
  p.long_string(112, 9, 100).hash(120, kSourceHash); // hash records at 112
  // The env-deps: the long name's text, then the array of two records at 168.
  p.text(152, "CARGO_PKG_NAME"); // 152..166, padding to 168
  // Two records of 20 bytes, at 168 and 188. In each the name is at +0, the value at +8 and the
  // presence byte at +16, so the first has its presence at 184 and the second ends at 208.
  p.long_string(168, 14, 152).short_string(176, "kestrum").at(184, std::uint8_t{1});
  p.short_string(188, "OPT");  // its value: the empty short string, presence 0
  p.at(208, std::uint32_t{1}); // the include-directory array
  // The path links, four short texts at 212; the linked files' long texts, then their array.
  p.short_string(212, "/p/lnk").short_string(220, "include").short_string(228, "/p/up");
  // The four link texts take 32 bytes from 212, the last being the empty target at 236, so the
  // next text starts at 244. The two texts are 10 and 14 bytes long and end at 268, already a
  // multiple of 4, so no padding follows.
  p.text(244, "/p/lnk/a.h").text(254, "/p/include/a.h"); // 244..268
  p.long_string(268, 10, 244).long_string(276, 14, 254);
  // The context record at 284.
  p.hash(284, kKey).long_string(316, 9, 32);
  // Array positions of the ten lists in field order. An empty list records the place reached when
  // its turn came, which is where the next part begins: iquote is empty and shares 44 with the
  // user array, while system and after share 52 with the defines.
  std::size_t lists[10] = {44, 44, 52, 52, 52, 60, 60, 60, 84, 92};
  std::uint32_t counts[10] = {0, 1, 0, 0, 1, 0, 0, 1, 1, 1};
  // 324 is the context record at 284 plus 40, the start of its list vectors.
  for (std::size_t k = 0; k < 10; ++k) p.vec(324 + 8 * k, lists[k], counts[k]);
  // Offsets from the record at 284: hashes at +120, state at +128, presence of the artifact key at
  // +129 and the key itself at +130. The computed-includes byte at 446 stays zero.
  p.vec(404, 112, 1).at(412, std::uint8_t{1}).at(413, std::uint8_t{1}).hash(414, kArtifact);
  // The kind byte at 447 is followed by the env-dep and include-directory vectors. Byte 464 says
  // that an env-dep list exists at all, which a count of 0 alone could not say; 465 to 467 are
  // padding.
  p.at(447, std::uint8_t{1}).vec(448, 168, 2).vec(456, 208, 1).at(464, std::uint8_t{1});
  p.vec(468, 212, 4).vec(476, 268, 2);
  // The empty probe array and present-candidate list.
  p.vec(484, 284, 0).vec(492, 284, 0);
  // Padding 500..504, then the root.
  p.vec(504, 16, 1)
      .vec(512, 284, 1)
      .at(520, kTime)
      .at(528, std::uint64_t{1})
      .at(536, std::uint64_t{1});
  return p.b;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Snapshots compare record by record, and a loaded graph need not list its records in the same
// order as the graph it came from. Sorting both sides by path and context key makes the comparison
// independent of that order.
void sort_records(Snapshot& s) {
  std::sort(s.files.begin(), s.files.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; });
  std::sort(
      s.contexts.begin(), s.contexts.end(),
      [](const ContextRecord& a, const ContextRecord& b) { return a.context_key < b.context_key; });
}

} // namespace

// With nothing stored the payload is just the root, 40 bytes, and the 16-byte header brings the
// file to 56. Both empty vectors point at position 0, so the one at 8 stores a distance of -8.
TEST(Snapshot, EmptyGraphIsFortyPayloadBytes) {
  DepGraph g;
  auto file = encode(to_snapshot(g, kTime));
  ASSERT_TRUE(file.has_value());
  Bytes payload(40);
  payload.vec(0, 0, 0).vec(8, 0, 0).at(16, kTime);
  EXPECT_EQ(*file, file_of(payload.b));
  EXPECT_EQ(file->size(), 56u);
  auto back = decode(*file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->saved_at, kTime);
  auto loaded = from_snapshot(*back);
  EXPECT_EQ(loaded->stats().contexts + loaded->stats().files, 0u);
}

// Compares the bytes first, then the decoded records, then the rebuilt graph, so a failure shows
// which stage went wrong.
TEST(Snapshot, OneContextGraphMatchesTheHandBuiltLayout) {
  DepGraph g;
  fill_one_context(g);
  Snapshot s = to_snapshot(g, kTime);
  auto file = encode(s);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, file_of(one_context_payload()));

  auto back = decode(*file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  // Taken before loading because the entry's last use is set anew on load. The original was
  // stamped earlier, so a carried-over old value would normally fail the comparison below.
  auto before = MonoClock::now();
  auto loaded = from_snapshot(std::move(*back));
  auto e = loaded->contexts().get(kKey);
  ASSERT_TRUE(e.has_value());
  auto original = *g.contexts().get(kKey);
  EXPECT_EQ(e->context, original.context);
  EXPECT_EQ(e->resolved_includes, original.resolved_includes);
  EXPECT_EQ(e->unresolved_includes, original.unresolved_includes);
  EXPECT_EQ(e->last_file_hashes, original.last_file_hashes);
  EXPECT_EQ(e->artifact_key, kArtifact);
  EXPECT_EQ(e->state, ContextState::Updated);
  EXPECT_EQ(e->kind, kestrum_depgraph::graph::ContextKind::Rustc);
  EXPECT_EQ(e->env_deps, original.env_deps);
  EXPECT_EQ(e->include_dirs, original.include_dirs);
  EXPECT_EQ(e->links, original.links);
  // Include directories may have gained files while no daemon watched them.
  EXPECT_EQ(e->shadow, kestrum_depgraph::graph::ShadowCheck::Unchecked);
  EXPECT_GE(e->last_used, before);
  auto node = loaded->files().get(NormalizedPath("/p/a.h"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->includes, (std::vector<kestrum_depgraph::scanner::IncludeDirective>{
                                {"b.h", IncludeKind::Angled, 3}}));
}

TEST(Snapshot, ProbePlacesAndPresentCandidatesSurviveTheFile) {
  DepGraph g;
  fill_one_context(g);
  // Adds to the stored entry the fields that the hand-built payload leaves empty, with one probe
  // of each outcome.
  g.contexts().write(kKey, [](ContextEntry& e) {
    e.probes = {{NormalizedPath("/p/include/absent.h"), false},
                {NormalizedPath("/usr/include/x86_64-linux-gnu/sys/single_threaded.h"), true}};
    // Filled on purpose: the check at the end that it comes back empty would prove nothing had it
    // been empty from the start.
    e.probe_dirs = {NormalizedPath("/p/include")};
    e.shadow_present = {"/p/getopt.h", "/p/inc/a.h"};
  });
  auto file = encode(to_snapshot(g, kTime));
  ASSERT_TRUE(file.has_value());
  auto back = decode(*file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto loaded = from_snapshot(std::move(*back));
  auto e = loaded->contexts().get(kKey);
  ASSERT_TRUE(e.has_value());
  const auto original = *g.contexts().get(kKey);
  EXPECT_EQ(e->probes, original.probes);
  EXPECT_EQ(e->shadow_present, original.shadow_present);
  // Found again when the places are first looked at.
  EXPECT_TRUE(e->probe_dirs.empty());
}

TEST(Snapshot, SevenBytesStayShortEightGoLong) {
  Snapshot s;
  // The two paths sit on either side of the limit: 7 bytes fit beside the length byte, 8 do not.
  s.files = {FileRecord{"/abcdef", {}}, FileRecord{"/abcdefg", {}}};
  s.file_count = 2;
  auto file = encode(s);
  ASSERT_TRUE(file.has_value());
  // "/abcdefg" text at 0..8 (the first file's empty include array records 0, the second's 8),
  // then the file array at 8: the short record, then the long one; no contexts; the root at 40.
  Bytes p(80);
  p.text(0, "/abcdefg")
      .short_string(8, "/abcdef")
      .vec(16, 0, 0)
      .long_string(24, 8, 0)
      .vec(32, 8, 0);
  // The root at 40 follows 8 bytes of text and two file records of 16. Its file count is at 40 +
  // 24 = 64; the time and the context count stay zero.
  p.vec(40, 8, 2).vec(48, 40, 0).at(64, std::uint64_t{2});
  EXPECT_EQ(file->substr(16), p.b);
  auto back = decode(*file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->files, s.files);
}

TEST(Snapshot, HeaderErrorsAndTheirTexts) {
  std::string good = file_of(one_context_payload());
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string v1 = good;
  // The version is a u32 whose low byte is at 4 and whose other bytes are zero, so changing one
  // byte is enough.
  v1[4] = 1;
  std::string v2 = good;
  v2[4] = 2;
  std::string truncated = good;
  // Raises the size in the header by 8 without adding bytes. 552 is 0x228 and 544 is 0x220, so
  // byte 8 becomes 0x28 and byte 9 stays 2.
  truncated[8] = static_cast<char>(552 & 0xFF);
  truncated[9] = static_cast<char>(552 >> 8);
  std::string v3 = good;
  v3[4] = 3;
  struct Case {
    std::string file;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {good.substr(0, 15), "corrupt depgraph file: file too small for header"},
           {bad_magic, "bad magic bytes in depgraph file"},
           // A file of the version before env-deps and include directories were kept.
           {v1, "depgraph version mismatch: file has v1, expected v4"},
           // A file of the version before symbolic links were kept: its includes name the
           // files links led to, so it is dropped rather than trusted.
           {v2, "depgraph version mismatch: file has v2, expected v4"},
           // One of the version before the places of header probes were kept.
           {v3, "depgraph version mismatch: file has v3, expected v4"},
           {truncated, "corrupt depgraph file: truncated: expected 552 payload bytes, got 544"},
       }) {
    auto r = decode(c.file);
    ASSERT_FALSE(r.has_value()) << c.message;
    // The exact text is compared, not just the kind of error, so rewording a message or raising
    // the version means changing this table too.
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fmt::format("{}", r.error()), c.message);
  }
  // Bytes after the payload are ignored.
  EXPECT_TRUE(decode(good + "trailing").has_value());

  TempDir t;
  // The directory "none" does not exist, so opening the file fails with ENOENT, which is the error
  // number 2 in the message.
  auto missing = load_from_file(NormalizedPath(t.file("none/depgraph.bin")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(Snapshot, EveryValidationRuleRejectsAMutatedFile) {
  const std::string payload = one_context_payload();
  struct Mutation {
    std::string what;
    std::function<void(Bytes&)> apply;
    // How much of the payload is kept after the mutation; the whole of it unless a case is about
    // the payload's end.
    std::size_t size = 544;
  };
  // Positions refer to one_context_payload. A size of 540 puts the root at 500, which is not a
  // multiple of 8. The distance -620 at 504 leads to -116, before the payload. The count
  // 0x10000000 times 16 bytes per file record is 2^32, which would wrap to 0 in 32-bit arithmetic,
  // so the end of the array has to be computed in a wider type. Empty vectors are checked for
  // range and alignment as well.
  std::vector<Mutation> mutations{
      {"payload shorter than the root", [](Bytes&) {}, 32},
      {"root not at a multiple of 8", [](Bytes&) {}, 540},
      {"offset outside the payload", [](Bytes& p) { p.at(504, std::int32_t{-620}); }},
      {"offset past the payload", [](Bytes& p) { p.at(504, std::int32_t{0x7fffffff}); }},
      {"array end past the payload", [](Bytes& p) { p.at(508, std::uint32_t{0x10000000}); }},
      {"array not 4-byte aligned", [](Bytes& p) { p.vec(324, 46, 0); }},
      {"array lying after its record", [](Bytes& p) { p.vec(24, 16, 1); }},
      {"empty vector beyond its range", [](Bytes& p) { p.vec(504, 508, 0); }},
      {"text used twice", [](Bytes& p) { p.long_string(112, 9, 32); }},
      {"text after its record", [](Bytes& p) { p.long_string(316, 9, 332); }},
      {"string length byte 8", [](Bytes& p) { p.at(23, std::uint8_t{8}); }},
      {"string length byte 127", [](Bytes& p) { p.at(23, std::uint8_t{127}); }},
      {"short string padding", [](Bytes& p) { p.at(5, std::uint8_t{'x'}); }},
      {"long form under 8 bytes", [](Bytes& p) { p.at(316, std::uint32_t{7}); }},
      {"invalid UTF-8", [](Bytes& p) { p.at(1, std::uint8_t{0xFF}); }},
      {"has_computed_includes 2", [](Bytes& p) { p.at(446, std::uint8_t{2}); }},
      {"presence byte 2", [](Bytes& p) { p.at(413, std::uint8_t{2}); }},
      {"env-dep value presence 2", [](Bytes& p) { p.at(184, std::uint8_t{2}); }},
      {"env-dep record padding", [](Bytes& p) { p.at(185, std::uint8_t{1}); }},
      {"env-deps presence 2", [](Bytes& p) { p.at(464, std::uint8_t{2}); }},
      {"env-deps without their presence byte", [](Bytes& p) { p.at(464, std::uint8_t{0}); }},
      {"context record padding", [](Bytes& p) { p.at(467, std::uint8_t{1}); }},
      {"include-directory array after its record", [](Bytes& p) { p.vec(456, 288, 1); }},
      // A link without its target text.
      {"odd number of path-link texts", [](Bytes& p) { p.vec(468, 212, 3); }},
      {"odd number of linked-file texts", [](Bytes& p) { p.vec(476, 268, 1); }},
  };
  for (const auto& m : mutations) {
    // A fresh copy for each case, so that each file has just the one fault named in what.
    Bytes p(payload.size());
    p.b = payload;
    m.apply(p);
    // The header is built after the cut and gives the shortened size. The two short cases
    // therefore get past the truncation check and reach the validation this test is about.
    auto r = decode(file_of(p.b.substr(0, m.size)));
    ASSERT_FALSE(r.has_value()) << m.what;
    EXPECT_EQ(r.error().kind, SnapshotError::Kind::Corrupt) << m.what;
    EXPECT_TRUE(r.error().message().starts_with("corrupt depgraph file: validation: "))
        << m.what << ": " << r.error().message();
  }
  // Unchecked fields: state, line, kind, keys, hashes, counts.
  Bytes p(payload.size());
  p.b = payload;
  // Values outside the known ones do not make the file invalid; they get a meaning on load. State
  // 9 becomes Drifted, include kind 7 becomes Computed, and a file count of 99 beside a single
  // file record is accepted.
  p.at(412, std::uint8_t{9}).at(12, std::uint8_t{7}).at(528, std::uint64_t{99});
  auto r = decode(file_of(p.b));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto g = from_snapshot(std::move(*r));
  EXPECT_EQ(g->contexts().get(kKey)->state, ContextState::Drifted);
  EXPECT_EQ(g->files().get(NormalizedPath("/p/a.h"))->includes[0].kind, IncludeKind::Computed);
}

TEST(Snapshot, LargeRandomGraphRoundTripsThroughTheFile) {
  // A fixed seed, so the generator yields the same number sequence on every run.
  std::mt19937_64 rng(42);
  // Gives 0 to n - 1; n must be positive, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Lengths of 0 to 19 cover the empty string and both string forms. The characters run from 32 to
  // 126, printable ASCII, so the text is valid UTF-8; records with other text would be left out of
  // the file and the comparison would fail.
  auto word = [&] {
    std::string s(static_cast<std::size_t>(pick(20)), ' ');
    for (auto& c : s) c = static_cast<char>(' ' + pick(95));
    return s;
  };
  // Only 50 * 1000 different paths exist, so the same path can turn up in several records or be
  // inserted twice as a file. The checks therefore compare with the graph and not with a count of
  // 500.
  auto path = [&] {
    return NormalizedPath(fmt::format("/d{}/sub dir/f{}.h", pick(50), pick(1000)));
  };
  auto paths = [&] {
    std::vector<NormalizedPath> v(static_cast<std::size_t>(pick(6)));
    for (auto& p : v) p = path();
    return v;
  };
  auto words = [&] {
    std::vector<std::string> v(static_cast<std::size_t>(pick(4)));
    for (auto& w : v) w = word();
    return v;
  };
  DepGraph g;
  for (int i = 0; i < 500; ++i) {
    FileNode node{{}, MonoClock::now()};
    // The count is drawn once, at the start of the loop, and gives 0 to 4 includes.
    for (int k = pick(5); k > 0; --k)
      node.includes.push_back(
          {word(), static_cast<IncludeKind>(pick(3)), static_cast<std::uint32_t>(rng())});
    g.files().insert(path(), std::move(node));
  }
  for (int i = 0; i < 3000; ++i) {
    ContextEntry e;
    e.context.source_file = path();
    e.context.iquote = paths();
    e.context.user = paths();
    e.context.system = paths();
    e.context.after = paths();
    e.context.defines = words();
    e.context.flags = words();
    e.context.force_includes = paths();
    e.context.unknown_flags = words();
    e.resolved_includes = paths();
    e.unresolved_includes = words();
    for (int k = pick(5); k > 0; --k)
      e.last_file_hashes.emplace_back(path(), h(std::to_string(rng())));
    e.last_used = MonoClock::now();
    e.has_computed_includes = pick(2) == 1;
    if (pick(3) > 0) e.artifact_key = h(std::to_string(rng()));
    e.state = static_cast<ContextState>(pick(3));
    if (pick(2) == 1) {
      e.kind = kestrum_depgraph::graph::ContextKind::Rustc;
      if (pick(4) > 0) {
        // Creates the list before any entry is drawn, so it may exist and be empty. That differs
        // from having no list, and the round trip has to keep the two apart.
        e.env_deps.emplace();
        for (int k = pick(4); k > 0; --k)
          e.env_deps->push_back(
              {word(), pick(2) == 1 ? std::optional(word()) : std::optional<std::string>()});
      }
    }
    // One directory number per resolved include, with kNoDirectory for about a third of them.
    for (std::size_t k = 0; k < e.resolved_includes.size(); ++k)
      e.include_dirs.push_back(pick(3) == 0 ? kestrum_depgraph::shadow::kNoDirectory
                                            : static_cast<std::uint32_t>(pick(30)));
    g.contexts().insert(h(std::to_string(i)), std::move(e));
  }
  TempDir t;
  NormalizedPath file = depgraph_file_path(NormalizedPath(t.file("cache root")));
  EXPECT_EQ(file.path(), t.file("cache root/depgraph/depgraph.bin"));
  ASSERT_TRUE(save_to_file(g, file).has_value());
  auto loaded = load_from_file(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The same time on both sides, so that only the records can differ.
  Snapshot a = to_snapshot(g, 0), b = to_snapshot(**loaded, 0);
  sort_records(a);
  sort_records(b);
  EXPECT_EQ(a, b);
  // The file holds exactly the encoding of the graph at the time it recorded.
  std::string bytes = read_file(file.path());
  std::uint64_t saved_at;
  // The root is the last 40 bytes of the file and holds the time at +16, which is 24 bytes before
  // the end.
  std::memcpy(&saved_at, bytes.data() + bytes.size() - 24, 8);
  // Works only while saving leaves g as it was: all entries were used just now, so none is old
  // enough to be trimmed, and encoding an unchanged graph has to give the same bytes again.
  auto re = encode(to_snapshot(g, saved_at));
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(*re, bytes);
}

// A loaded graph stores each path text once, whichever records name it, and saves the same
// bytes as the graph it came from.
TEST(Snapshot, LoadedPathsShareOneTextPerPath) {
  DepGraph g;
  const auto now = MonoClock::now();
  g.files().insert(NormalizedPath("/p/include/common.h"), FileNode{{}, now});
  for (int i = 0; i < 3; ++i) {
    ContextEntry e;
    e.context.source_file = NormalizedPath(fmt::format("/p/src/file{}.c", i));
    e.context.user = {NormalizedPath("/p/include")};
    e.resolved_includes = {NormalizedPath("/p/include/common.h")};
    // The order matters: the checks below take entry 0 for the header and entry 1 for the source
    // file.
    e.last_file_hashes = {{NormalizedPath("/p/include/common.h"), h("common")},
                          {e.context.source_file, h(std::to_string(i))}};
    e.last_used = now;
    e.state = ContextState::Updated;
    g.contexts().insert(h(std::to_string(i)), std::move(e));
  }
  auto file = encode(to_snapshot(g, kTime));
  ASSERT_TRUE(file.has_value());
  auto back = decode(*file);
  ASSERT_TRUE(back.has_value());
  auto loaded = from_snapshot(std::move(*back));
  std::vector<const std::string*> common, dirs;
  // Collects addresses, not texts, because equal text would not show that the storage is shared.
  // The pointers are compared while loaded is still alive.
  loaded->files().for_each(
      [&](const NormalizedPath& p, const FileNode&) { common.push_back(&p.path()); });
  loaded->contexts().for_each([&](const ContentHash&, const ContextEntry& e) {
    common.push_back(&e.resolved_includes[0].path());
    common.push_back(&e.last_file_hashes[0].first.path());
    dirs.push_back(&e.context.user[0].path());
    EXPECT_EQ(&e.last_file_hashes[1].first.path(), &e.context.source_file.path());
  });
  // One file key, plus a resolved include and a hash entry from each of the three contexts: 1 + 3
  // * 2 = 7.
  ASSERT_EQ(common.size(), 7u);
  EXPECT_EQ(std::count(common.begin(), common.end(), common[0]), 7);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), dirs[0]), 3);
  EXPECT_EQ(*common[0], "/p/include/common.h");
  // The header, its directory and the three source files.
  EXPECT_EQ(loaded->paths().size(), 5u);
  Snapshot a = to_snapshot(g, kTime), b = to_snapshot(*loaded, kTime);
  sort_records(a);
  sort_records(b);
  auto bytes_a = encode(a), bytes_b = encode(b);
  ASSERT_TRUE(bytes_a.has_value() && bytes_b.has_value());
  EXPECT_EQ(*bytes_a, *bytes_b);
}

TEST(Snapshot, BytesThatAreNoUtf8NeverSpoilTheFile) {
  DepGraph g;
  ContextEntry e;
  e.context.source_file = NormalizedPath("/p/a.c");
  // 0xFF and 0xFE occur nowhere in UTF-8, and the 0xC3 below is a lead byte without its
  // continuation. When changing these literals, do not let a hex digit follow such an escape, as
  // it would be read as part of it.
  e.context.defines = {"X=\xFF"};
  e.context.flags = {"-fmacro-prefix-map=\xFE=/"};
  e.context.unknown_flags = {"\xC3"};
  e.unresolved_includes = {"\xFF.h"};
  e.kind = kestrum_depgraph::graph::ContextKind::Rustc;
  e.env_deps = kestrum_depgraph::graph::EnvDeps{{"V\xFF", "\xFE"}};
  e.last_used = MonoClock::now();
  g.contexts().insert(kKey, std::move(e));
  g.files().insert(NormalizedPath("/p/a.h"),
                   FileNode{{{"\xFF.h", IncludeKind::Quoted, 1}}, MonoClock::now()});
  auto file = encode(to_snapshot(g, kTime));
  ASSERT_TRUE(file.has_value());
  auto back = decode(*file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Both records hold bytes that are not UTF-8: they stay out, the rest of the file is valid.
  EXPECT_TRUE(back->contexts.empty());
  EXPECT_TRUE(back->files.empty());
  // The left-out rustc context is no hit for the real values either.
  auto loaded = from_snapshot(std::move(*back));
  auto never = [](const NormalizedPath&) { return false; };
  const kestrum_depgraph::context::EnvList env = {{"V\xFF", "\xFE"}};
  EXPECT_NE(loaded->check(kKey, never, {}, env).kind,
            kestrum_depgraph::graph::CheckVerdict::Kind::Hit);
}

// Names that differ only in ill-formed bytes are different files; shown with replacement
// characters they would come back as one path (or as a third file that has that name), and raw
// they would make the file invalid. What holds such text stays out of the snapshot; the rest
// comes back.
TEST(Snapshot, RecordsWithTextThatIsNotUtf8StayOut) {
  DepGraph g;
  const auto file = [&](std::string path, std::string include) {
    FileNode node{{}, MonoClock::now()};
    node.includes.push_back({std::move(include), IncludeKind::Quoted, 1});
    g.files().insert(NormalizedPath(path), std::move(node));
  };
  file("/src/inc\xFF/a.h", "b.h");
  file("/src/inc/c.h", "d\xFE.h");
  // These three bytes are the UTF-8 form of U+FFFD, so this name is valid and must be kept, unlike
  // the first.
  file("/src/inc\xEF\xBF\xBD/a.h", "b.h"); // the display form of the first, a real name
  const auto context = [&](std::string_view key, auto&& fill) {
    ContextEntry e;
    e.context.source_file = NormalizedPath("/src/a.c");
    e.last_used = MonoClock::now();
    fill(e);
    g.contexts().insert(h(key), std::move(e));
  };
  context("clean", [](ContextEntry& e) {
    // Names "/src/inc/c.h", whose own file record is left out because of its include text. The
    // context itself holds only valid text and still comes back.
    e.resolved_includes = {NormalizedPath("/src/inc\xEF\xBF\xBD/a.h"),
                           NormalizedPath("/src/inc/c.h")};
  });
  context("dir", [](ContextEntry& e) {
    e.context.user = {NormalizedPath("/src/inc\xFF")};
    e.resolved_includes = {NormalizedPath("/src/inc\xFF/a.h")};
  });
  context("define", [](ContextEntry& e) { e.context.defines = {"X=\xFF"}; });
  // The bad text is only in the hash list here, so checking the compile context alone would let
  // this one through.
  context("hash", [](ContextEntry& e) {
    e.last_file_hashes.emplace_back(NormalizedPath("/src/inc\xFE/a.h"), h("a"));
  });
  TempDir t;
  const NormalizedPath path(t.file("depgraph.bin"));
  ASSERT_TRUE(save_to_file(g, path).has_value());
  auto loaded = load_from_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  Snapshot back = to_snapshot(**loaded, 0);
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].path, "/src/inc\xEF\xBF\xBD/a.h");
  EXPECT_EQ(back.files[0].includes[0].path, "b.h");
  ASSERT_EQ(back.contexts.size(), 1u);
  EXPECT_EQ(back.contexts[0].context_key, h("clean"));
}

// A context whose paths are not UTF-8 would come back with other paths: a header that appeared
// meanwhile in "/w/i\xFF" (searched before "/w/i2") would be looked for in "/w/i\uFFFD" and the
// context would hit. It is left out of the file and compiles again after the restart.
TEST(Snapshot, AContextWithPathsThatAreNoUtf8IsLeftOut) {
  using kestrum_depgraph::graph::CheckVerdict;
  using kestrum_depgraph::graph::CurrentHashes;
  // The same hashes serve for the update and for the check, so a missing hit cannot come from
  // changed contents.
  const CurrentHashes hashes{{NormalizedPath("/w/a.c"), kestrum_hash::hash_bytes("a")},
                             {NormalizedPath("/w/i2/x.h"), kestrum_hash::hash_bytes("x")}};
  auto never = [](const NormalizedPath&) { return false; };
  // The second name is valid and acts as the control: that context is in the file, and the header
  // that appeared must keep it from hitting. The first name must give no hit because its context
  // was left out.
  for (const std::string first : {"/w/i\xFF", "/w/i1"}) {
    DepGraph g;
    kestrum_depgraph::context::CompileContext c;
    c.source_file = NormalizedPath("/w/a.c");
    c.user = {NormalizedPath(first), NormalizedPath("/w/i2")};
    const ContentHash key = g.register_context(c);
    ASSERT_TRUE(g.update_context(key, {{NormalizedPath("/w/i2/x.h")}, {}, false}, hashes));
    auto file = encode(to_snapshot(g, kTime));
    ASSERT_TRUE(file.has_value());
    auto back = decode(*file);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    auto loaded = from_snapshot(std::move(*back));
    // While no daemon watched, x.h appeared in the first directory.
    const std::string appeared = first + "/x.h";
    // Stands in for the file system, so the header can "appear" without touching the disk.
    loaded->verify_shadowing(key, [&](const std::string& p) {
      return p == appeared || p == "/w/a.c" || p == "/w/i2/x.h";
    });
    EXPECT_NE(loaded->check(key, never, hashes).kind, CheckVerdict::Kind::Hit) << first;
  }
}

TEST(Snapshot, SaveTrimsReplacesAndLeavesNoTemporaryFiles) {
  TempDir t;
  NormalizedPath file(t.file("depgraph.bin"));
  // The stream is a temporary, closed at the end of the statement, so the old contents are on disk
  // before the first save replaces them.
  std::ofstream(file.path()) << "an older snapshot";
  DepGraph g;
  fill_one_context(g);
  auto stale = h("stale");
  ContextEntry old;
  old.context.source_file = NormalizedPath("/p/old.c");
  // Old enough to be trimmed, while the entry from fill_one_context was used just now and stays.
  old.last_used = MonoClock::now() - std::chrono::hours(25);
  g.contexts().insert(stale, std::move(old));

  // Overlapping saves from several threads: each lands whole.
  std::vector<std::thread> savers;
  // Forty saves in all, sharing the graph as well as the target file. EXPECT is used inside the
  // thread because an ASSERT would only return from the lambda.
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(save_to_file(g, file).has_value());
    });
  // Joined before the directory is listed, since a save still running could have its temporary
  // file there; destroying a thread that was not joined would also end the program.
  for (auto& s : savers) s.join();
  // Saving removes the old entry from the live graph too, not just from the file.
  EXPECT_FALSE(g.contexts().contains(stale));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"depgraph.bin"});
  auto loaded = load_from_file(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ((*loaded)->stats().contexts, 1u);
  EXPECT_TRUE((*loaded)->contexts().contains(kKey));

  // A save that cannot write leaves the previous snapshot in place.
  fs::permissions(t.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto denied = save_to_file(g, file);
  // Restored before anything is asserted, because a failing ASSERT leaves the test at once and the
  // directory would stay read-only.
  fs::permissions(t.path(), fs::perms::owner_all);
  // Root is not held back by permission bits, so the save may succeed there. Either way a loadable
  // snapshot must remain.
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().message().starts_with("io error: ")) << denied.error().message();
  }
  EXPECT_TRUE(load_from_file(file).has_value());
}
