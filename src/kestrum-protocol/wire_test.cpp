/*
 * Checks the encoding against bytes written out by hand, then by round trip, and feeds the decoder
 * short, oversized and malformed input. `raw_frame`, `le64` and `cat` build bytes without the code
 * under test, while `frame_of` uses the real encoder. `decode_error` reduces a decoding attempt to
 * one string, so that outcomes can be compared as text.
 */
#include "kestrum-protocol/wire.hpp"

#include <gtest/gtest.h>

#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(const Request& r) {
  return encode_frame(r).value();
}
Bytes frame_of(const Response& r) {
  return encode_frame(r).value();
}

// A frame around a hand-written payload.
Bytes raw_frame(const Bytes& payload, std::uint32_t version = 6) {
  Bytes out;
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 4);
  // Shifting puts the low byte first whatever the byte order of the host. The default version is a
  // literal 6, so raising PROTOCOL_VERSION makes tests fail until the expected bytes are looked at
  // again.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Counts of texts, lists and byte buffers take this form: `le64(3)` is a 3 followed by seven zero
// bytes.
Bytes le64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the buffer by value, so the caller's bytes survive the call. The words "decoded" and
// "incomplete" stand for the two outcomes without an error.
template <typename M> std::string decode_error(Bytes buffer) {
  auto r = decode_frame<M>(buffer);
  if (r.has_value()) return r.value() ? "decoded" : "incomplete";
  return r.error().message();
}

// In the Lookup frame the payload is a 4-byte variant number, an 8-byte count and 3 bytes of text,
// 15 in all, so the length field is 15 + 4 = 19, or 0x13.
TEST(WireEncoding, WorkedExamples) {
  EXPECT_EQ(frame_of(Request{Request::Ping{}}), (Bytes{8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frame_of(Response{Response::Pong{}}), (Bytes{8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frame_of(Request{Request::Status{}}), (Bytes{8, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(
      frame_of(Request{Request::Lookup{"abc"}}),
      (Bytes{0x13, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63}));
  EXPECT_EQ(frame_of(Response{Response::LookupResult{{LookupOutcome::Miss{}}}}),
            (Bytes{0x0c, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(frame_of(Response{Response::StoreResult{{StoreOutcome::Stored{}}}}),
            (Bytes{0x0c, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  // Field-less variants are their number alone.
  const std::pair<Request, std::uint8_t> units[] = {{Request{Request::Shutdown{}}, 1},
                                                    {Request{Request::Clear{}}, 8},
                                                    {Request{Request::ListRustArtifacts{}}, 16}};
  for (const auto& [r, n] : units)
    EXPECT_EQ(frame_of(r), (Bytes{8, 0, 0, 0, 6, 0, 0, 0, n, 0, 0, 0}));
  EXPECT_EQ(frame_of(Response{Response::FingerprintAck{}}),
            (Bytes{8, 0, 0, 0, 6, 0, 0, 0, 13, 0, 0, 0}));
}

TEST(WireEncoding, CompileRequestFieldLayoutAndEnv) {
  Request::Compile c{"s", {"-c"}, NormalizedPath("/w"), NormalizedPath("/cc"), std::nullopt, {}};
  const Bytes absent = frame_of(Request{c});
  // Number 6 for Compile, then `session_id`, a list of one argument, `cwd` and `compiler`; a text
  // is its byte count and its bytes. `peer` is not in the field list and so adds nothing.
  const Bytes body = cat({{6, 0, 0, 0},
                          le64(1),
                          {'s'},
                          le64(1),
                          le64(2),
                          {'-', 'c'},
                          le64(2),
                          {'/', 'w'},
                          le64(3),
                          {'/', 'c', 'c'}});
  EXPECT_EQ(absent, raw_frame(cat({body, {0}})));
  c.env.emplace();
  // Present but empty is tag 1 and a zero count, which keeps an empty environment distinct from
  // none, the single tag 0 above.
  EXPECT_EQ(frame_of(Request{c}), raw_frame(cat({body, {1}, le64(0)})));
  c.env->emplace_back("A", "1");
  EXPECT_EQ(frame_of(Request{c}),
            raw_frame(cat({body, {1}, le64(1), le64(1), {'A'}, le64(1), {'1'}})));
}

// The byte 0xFF occurs in no valid UTF-8 text. The failure shows up in the sizing pass, before an
// output buffer exists.
TEST(WireEncoding, InvalidUtf8PathFailsSerialization) {
  Request::Compile c{"s", {}, NormalizedPath("/w/\xFF"), NormalizedPath("/cc"), std::nullopt, {}};
  auto r = encode_frame(Request{c});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProtocolError::serialization("path contains invalid UTF-8 characters"));
  EXPECT_EQ(r.error().message(), "serialization error: path contains invalid UTF-8 characters");
}

// Every alternative with non-default fields survives encode and decode.
TEST(WireEncoding, EveryVariantRoundTrips) {
  const ArtifactData art{{{"a.o", SharedBytes::copy_of("obj")}, {"b.d", {}}},
                         SharedBytes::copy_of("out\n"),
                         SharedBytes::copy_of("err"),
                         -3};
  // No value is 0, so a field left out of `each` comes back as 0 and fails the comparison.
  // Reordered fields would pass, because both directions walk the same list; only the tests with
  // literal bytes can notice those.
  const SessionStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  DaemonStatus status;
  status.version = "1.2.14";
  status.artifact_count = 99;
  status.cache_dir = NormalizedPath("/home/me/.kestrum");
  status.dep_graph_version = 7;
  status.dep_graph_disk_size = 1ull << 40;
  const Env env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}, {"X", ""}};
  const std::vector<Request> requests = {
      {Request::Ping{}},
      {Request::Shutdown{}},
      {Request::Status{}},
      {Request::Lookup{"k"}},
      {Request::Store{"k", art}},
      {Request::SessionStart{42, "/w", NormalizedPath("/log"), true, std::nullopt}},
      {Request::Compile{"id", {"-c", "a.c"}, "/w", "/usr/bin/cc", env, {}}},
      {Request::SessionEnd{"id"}},
      {Request::Clear{}},
      {Request::CompileEphemeral{7, "/w", "/usr/bin/cc", {"x"}, "/w/sub", std::nullopt, {}}},
      {Request::LinkEphemeral{8, "/usr/bin/ld", {"-o", "a"}, "/w", env, {}}},
      {Request::SessionStats{"id"}},
      {Request::FingerprintCheck{"/c", "t", "/r", {"c"}, {"**/*.c"}, {"build"}}},
      {Request::FingerprintMarkSuccess{"/c"}},
      {Request::FingerprintMarkFailure{"/c"}},
      {Request::FingerprintInvalidate{"/c"}},
      {Request::ListRustArtifacts{}},
  };
  // Fails when an alternative is added to the variant without an entry above.
  ASSERT_EQ(requests.size(), std::variant_size_v<Request::Variant>);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Bytes f = frame_of(requests[i]);
    // Byte 8 is the first after the header, the low byte of the variant number. The entries must
    // therefore stand in the order of `Request::Variant`.
    EXPECT_EQ(f[8], i);
    auto back = decode_frame<Request>(f);
    // The outer check rules out an error, the inner one an incomplete frame; both must hold before
    // `**back` may be read.
    ASSERT_TRUE(back.has_value() && back->has_value()) << i;
    EXPECT_EQ(**back, requests[i]) << diagnostic(requests[i]);
    EXPECT_TRUE(f.empty());
  }
  const std::vector<Response> responses = {
      {Response::Pong{}},
      {Response::ShuttingDown{}},
      {Response::Status{status}},
      {Response::LookupResult{{LookupOutcome::Hit{art}}}},
      {Response::StoreResult{{StoreOutcome::AlreadyExists{}}}},
      {Response::SessionStarted{"id", NormalizedPath("/j")}},
      {Response::CompileResult{-1, SharedBytes::copy_of("o"), SharedBytes::copy_of("e"), true}},
      {Response::SessionEnded{stats}},
      {Response::LinkResult{2, {}, SharedBytes::copy_of("e"), false, "note"}},
      {Response::Error{"boom"}},
      {Response::Cleared{1, 2, 3, 4}},
      {Response::SessionStatsResult{std::nullopt}},
      {Response::FingerprintCheckResult{"rebuild", "changed", {"a.c", "b.c"}}},
      {Response::FingerprintAck{}},
      {Response::RustArtifactList{{{"key", {"lib.rlib"}, 2}}}},
  };
  ASSERT_EQ(responses.size(), std::variant_size_v<Response::Variant>);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    Bytes f = frame_of(responses[i]);
    EXPECT_EQ(f[8], i);
    auto back = decode_frame<Response>(f);
    ASSERT_TRUE(back.has_value() && back->has_value()) << i;
    EXPECT_EQ(**back, responses[i]) << diagnostic(responses[i]);
  }
}

TEST(WireDecoding, FrameHeaderRules) {
  EXPECT_EQ(decode_error<Request>({8, 0, 0}), "incomplete");
  // Length 0 is a complete frame after 4 bytes, but a valid one needs at least 4 more for the
  // version.
  EXPECT_EQ(decode_error<Request>({0, 0, 0, 0}),
            "deserialization error: frame too small for protocol version");
  EXPECT_EQ(decode_error<Request>({2, 0, 0, 0, 9, 9}),
            "deserialization error: frame too small for protocol version");
  // 16,777,217 is refused from its four bytes alone; 16,777,216 is waited for.
  EXPECT_EQ(decode_error<Request>({0x01, 0x00, 0x00, 0x01}), "message too large: 16777217 bytes");
  // The length equals MAX_FRAME_SIZE, which the comparison lets through.
  EXPECT_EQ(decode_error<Request>({0x00, 0x00, 0x00, 0x01, 6, 0, 0, 0}), "incomplete");
  EXPECT_EQ(decode_error<Request>(raw_frame({0, 0, 0, 0}, 5)),
            "protocol version mismatch: expected v6, received v5. Run `kestrum stop` first.");
}

TEST(WireDecoding, LargestFrameIsAccepted) {
  // A CompileResult whose length field is exactly MAX_FRAME_SIZE.
  const std::size_t fixed = 4 + 4 + 8 + 8 + 1;
  // `fixed` is the variant number, exit code, two byte counts and `cached`, 25 bytes. That leaves
  // 16,777,216 - 4 - 25 = 16,777,187 bytes of output to reach the limit.
  Response big{Response::CompileResult{
      0, SharedBytes(std::vector<std::uint8_t>(MAX_FRAME_SIZE - 4 - fixed, 'x')), {}, false}};
  Bytes f = frame_of(big);
  ASSERT_EQ(f.size(), std::size_t{MAX_FRAME_SIZE} + 4);
  auto ok = decode_frame<Response>(f);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  // One byte more is still encoded, and refused by the receiver.
  big.get_if<Response::CompileResult>()->stderr_bytes = SharedBytes::copy_of("y");
  Bytes over = frame_of(big);
  EXPECT_EQ(decode_error<Response>(over), "message too large: 16777217 bytes");
}

TEST(WireDecoding, BufferHandling) {
  // A Ping then the first 6 bytes of another frame.
  Bytes buf = frame_of(Request{Request::Ping{}});
  const Bytes next = frame_of(Request{Request::Lookup{"abc"}});
  // Six bytes hold the length field and half of the version, so the length, 19, is readable but 17
  // of the frame's 23 bytes are still to come.
  buf.insert(buf.end(), next.begin(), next.begin() + 6);
  auto first = decode_frame<Request>(buf);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->is<Request::Ping>());
  EXPECT_EQ(buf, Bytes(next.begin(), next.begin() + 6));
  auto second = decode_frame<Request>(buf);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(buf.size(), 6u);

  // Three extra bytes inside the frame are ignored.
  Bytes padded{11, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7};
  // The length covers 4 bytes of version, 4 of variant number and the 3 extra ones. The frame is
  // removed by its length, not by how much the decoder read.
  auto ping = decode_frame<Request>(padded);
  ASSERT_TRUE(ping.has_value() && ping->has_value());
  EXPECT_TRUE(padded.empty());

  // Header errors leave the bytes; payload and version errors remove the frame.
  Bytes small{0, 0, 0, 0};
  (void)decode_frame<Request>(small);
  EXPECT_EQ(small.size(), 4u);
  Bytes too_big{0x01, 0x00, 0x00, 0x01};
  (void)decode_frame<Request>(too_big);
  EXPECT_EQ(too_big.size(), 4u);
  Bytes old = cat({raw_frame({0, 0, 0, 0}, 5), {1}});
  (void)decode_frame<Request>(old);
  // The trailing 1 stands for the start of the next frame and must survive.
  EXPECT_EQ(old, Bytes{1});
  // 17 is the first number past the last request, so the payload fails after a valid header.
  Bytes bad = cat({raw_frame({17, 0, 0, 0}), {2}});
  (void)decode_frame<Request>(bad);
  EXPECT_EQ(bad, Bytes{2});
}

TEST(WireDecoding, PayloadFailureTexts) {
  const Bytes lookup = {3, 0, 0, 0};
  // SessionStart's number and a `client_pid` of 1; the cases go on with `working_dir`, the tag of
  // `log_file` and `track_stats`.
  const Bytes session_start = {5, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes payload;
    std::string text;
  };
  // 0xE2 opens a three-byte UTF-8 sequence, so a text ending there is reported as incomplete,
  // while 0xFF is invalid outright. The huge counts, such as 2^60 - 1 list elements, have no data
  // behind them and must come back as an ordinary error, not as a failed allocation.
  const Case cases[] = {
      {"short variant number", {0, 0}, "io error: unexpected end of file"},
      {"unknown request",
       {17, 0, 0, 0},
       "invalid value: integer `17`, expected variant index 0 <= i < 17"},
      {"short text count", cat({lookup, {3, 0, 0}}), "io error: unexpected end of file"},
      {"text past the end", cat({lookup, le64(4), {'a', 'b', 'c'}}), "io error: "},
      {"huge text count", cat({lookup, le64(~0ull)}), "io error: "},
      {"invalid utf8", cat({lookup, le64(3), {'a', 0xFF, 'b'}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete utf8", cat({lookup, le64(2), {'a', 0xE2}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bad option tag", cat({session_start, le64(1), {'/'}, {2}}),
       "tag for enum is not valid, found 2"},
      {"bad bool", cat({session_start, le64(1), {'/'}, {0}, {7}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 7"},
      {"missing bool", cat({session_start, le64(1), {'/'}, {0}}),
       "io error: unexpected end of file"},
      {"huge list count", cat({{6, 0, 0, 0}, le64(1), {'s'}, le64(~0ull >> 4)}),
       "io error: unexpected end of file"},
      {"huge byte count", cat({{4, 0, 0, 0}, le64(1), {'k'}, le64(0), le64(1ull << 60)}),
       "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error<Request>(raw_frame(c.payload)), "deserialization error: " + c.text)
        << c.what;
  }
  EXPECT_EQ(decode_error<Response>(raw_frame({15, 0, 0, 0})),
            "deserialization error: invalid value: integer `15`, expected variant index 0 <= i "
            "< 15");
  // Here the outer number is valid and the nested one is out of range, so the limit named is that
  // of LookupOutcome, not of Response.
  EXPECT_EQ(decode_error<Response>(raw_frame({3, 0, 0, 0, 2, 0, 0, 0})),
            "deserialization error: invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_error<Response>(raw_frame({4, 0, 0, 0, 9, 0, 0, 0})),
            "deserialization error: invalid value: integer `9`, expected variant index 0 <= i < 2");
}

TEST(WireDecoding, ReceivedPathsAreNormalisedAgain) {
  // Written by hand so that the raw text reaches the decoder; 13 is FingerprintMarkSuccess. The 9
  // bytes `/a/./b//c` lose the `.` step and the doubled slash.
  Bytes f = raw_frame(cat({{13, 0, 0, 0}, le64(9), {'/', 'a', '/', '.', '/', 'b', '/', '/', 'c'}}));
  auto r = decode_frame<Request>(f);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->get_if<Request::FingerprintMarkSuccess>()->cache_file.path(), "/a/b/c");
}

TEST(Payload, ArtifactDataBodyRoundTrips) {
  const ArtifactData empty{};
  // No frame header: three zero counts and the exit code, 28 bytes.
  EXPECT_EQ(encode_payload(empty).value(), cat({le64(0), le64(0), le64(0), {0, 0, 0, 0}}));
  const ArtifactData art{{{"x.o", SharedBytes::copy_of("\x01\x02")}}, {}, {}, 1};
  const Bytes body = encode_payload(art).value();
  EXPECT_EQ(decode_artifact_data(body).value(), art);
  // The exit code comes last and takes 4 bytes, so the cut leaves half of it.
  const Bytes cut(body.begin(), body.end() - 2);
  EXPECT_EQ(decode_artifact_data(cut).error().message(),
            "deserialization error: io error: unexpected end of file");
}

} // namespace
} // namespace kestrum_protocol
