// The launcher's own writer of the wire protocol, held to the daemon's codec: every request it
// writes decodes there as the request it means, every reply the daemon writes reads here as sent.
#include "kestrum-launch/wire.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kestrum-protocol/wire.hpp"
#include "platform/utf8.hpp"

namespace kestrum_launch::wire {
namespace {

using kestrum_protocol::Request;
using kestrum_protocol::Response;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the daemon's decoder over a launcher frame. The result has two layers, an error or an
// optional that is empty for an incomplete frame, and both must be filled. Bytes the decoder used
// leave the vector, so a rest means the frame is longer than its length field says. EXPECT does
// not stop the test, so after a failed decode a Ping is returned in place of the request.
Request decoded_request(const std::string& frame) {
  std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
  auto r = kestrum_protocol::decode_frame<Request>(bytes);
  EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "incomplete" : r.error().message());
  EXPECT_TRUE(bytes.empty()) << "bytes after the frame";
  return r && *r ? std::move(**r) : Request{Request::Ping{}};
}

// Encodes with the daemon's codec and reads with the launcher's functions. The header is two
// four-byte numbers, length then version, and the length counts everything after itself: a 30-byte
// frame announces 26.
std::optional<Reply> read_back(const Response& response) {
  const auto frame = kestrum_protocol::encode_frame(response).value();
  const std::string bytes(frame.begin(), frame.end());
  const auto length = frame_length(bytes);
  EXPECT_EQ(length, bytes.size() - 4);
  std::uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  return decode_reply(version, std::string_view(bytes).substr(kHeaderSize));
}

platform::SharedBytes bytes_of(std::string_view s) {
  return platform::SharedBytes::copy_of(std::string(s));
}

TEST(LaunchWire, RequestsDecodeAsTheDaemonReadsThem) {
  const std::string cwd = "/home/u/w";
  struct Row {
    ToolLine line;
    bool compile;
    Pairs env;
  };
  // Env entries split at the first "=", so "A=b=c" gives the value "b=c" and "E=" an empty one,
  // while "not a variable" is dropped. To an archiver "-c" does not mean compile, so the tool's
  // name outweighs its arguments, also with a directory before it or a version after it. The rustc
  // rows are compiles without any "-c".
  const Row rows[] = {
      {{"gcc", {"-c", "a.c", "-o", "a.o"}, cwd, {"PATH=/usr/bin", "A=b=c", "E="}, 42, {}},
       true,
       {{"PATH", "/usr/bin"}, {"A", "b=c"}, {"E", ""}}},
      {{"/opt/cl", {"/c", "a.c"}, cwd, {}, 1, {}}, true, {}},
      {{"/usr/bin/rustc", {"--crate-type", "lib", "a.rs"}, cwd, {"not a variable"}, 7, {}},
       true,
       {}},
      {{"rustc.exe", {}, cwd, {}, 7, {}}, true, {}},
      {{"g++", {"a.o", "-o", "a"}, cwd, {"X=\xc3\xa9t\xc3\xa9"}, 9, {}},
       false,
       {{"X", "\xc3\xa9t\xc3\xa9"}}},
      {{"ar", {"rcs", "liba.a", "a.o"}, cwd, {}, 9, {}}, false, {}},
      {{"/usr/bin/ar", {"-r", "-c", "-s", "liba.a", "a.o"}, cwd, {}, 9, {}}, false, {}},
      {{"llvm-ar-14", {"-r", "-c", "liba.a", "a.o"}, cwd, {}, 9, {}}, false, {}},
      {{"gcc", {"-cc", "a.c"}, cwd, {}, 9, {}}, false, {}}, // only "-c" itself asks for a compile
      // "-c" inside a response file the line names.
      {{"gcc", {"@f.rsp", "-o", "r.o"}, cwd, {}, 9, {"-c", "n.c"}}, true, {}},
      {{"gcc", {"@f.rsp", "-o", "r"}, cwd, {}, 9, {"n.o"}}, false, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(request_kind(row.line) == RequestKind::Compile, row.compile) << row.line.tool;
    const auto frame = request_frame(row.line);
    ASSERT_TRUE(frame) << row.line.tool;
    const Request r = decoded_request(*frame);
    if (row.compile) {
      const auto* c = r.get_if<Request::CompileEphemeral>();
      ASSERT_NE(c, nullptr) << row.line.tool;
      EXPECT_EQ(c->client_pid, row.line.pid);
      EXPECT_EQ(c->working_dir.path(), cwd);
      EXPECT_EQ(c->compiler.path(), row.line.tool);
      EXPECT_EQ(c->args, row.line.args);
      EXPECT_EQ(c->cwd.path(), cwd);
      // An empty environment still travels as a present, empty list; an absent optional would not
      // equal the empty Pairs.
      EXPECT_EQ(c->env, std::optional<Pairs>(row.env));
    } else {
      const auto* k = r.get_if<Request::LinkEphemeral>();
      ASSERT_NE(k, nullptr) << row.line.tool;
      EXPECT_EQ(k->client_pid, row.line.pid);
      EXPECT_EQ(k->tool.path(), row.line.tool);
      EXPECT_EQ(k->args, row.line.args);
      EXPECT_EQ(k->cwd.path(), cwd);
      EXPECT_EQ(k->env, std::optional<Pairs>(row.env));
    }
  }
}

TEST(LaunchWire, ALineNoRequestCanCarryHasNoFrame) {
  const ToolLine good{"gcc", {"-c", "a.c"}, "/w", {"A=1"}, 1, {}};
  ASSERT_TRUE(request_frame(good));
  // The byte 0xff occurs in no UTF-8 text, so each copy below differs from the accepted line in
  // one spoiled field only.
  const std::string bad = "\xff";
  ToolLine t = good;
  t.tool += bad;
  ToolLine a = good;
  a.args.push_back(bad);
  ToolLine d = good;
  d.cwd += bad;
  ToolLine e = good;
  e.env.push_back("B=" + bad);
  ToolLine n = good;
  n.env.push_back(bad); // not a variable, but still not carried as text
  for (const ToolLine& line : {t, a, d, e, n}) EXPECT_FALSE(request_frame(line));

  // The largest frame a daemon reads, and one byte more.
  ToolLine big = good;
  big.args = {"-c", "x"};
  // This is the length field's value while the second argument is one byte long. Growing that
  // argument to kMaxFrameSize - base + 1 bytes adds kMaxFrameSize - base, which puts the length
  // field exactly on the limit. It works because a text's own length always takes eight bytes,
  // however long the text.
  const std::size_t base = request_frame(big)->size() - 4;
  big.args[1].assign(kMaxFrameSize - base + 1, 'x');
  const auto at_limit = request_frame(big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), std::size_t{kMaxFrameSize} + 4);
  const Request decoded = decoded_request(*at_limit);
  ASSERT_TRUE(decoded.is<Request::CompileEphemeral>());
  EXPECT_EQ(decoded.get_if<Request::CompileEphemeral>()->args, big.args);
  big.args[1].push_back('x');
  EXPECT_FALSE(request_frame(big));
}

TEST(LaunchWire, RepliesReadAsTheDaemonWroteThem) {
  // The explicit length keeps the NUL from ending the string early. With 0xff, which is not UTF-8,
  // the sample shows that tool output travels as raw bytes and not as checked text.
  const std::string binary("out\0\xff", 5);
  const auto compile = read_back(
      Response{Response::CompileResult{3, bytes_of(binary), bytes_of("a.c:1: error: x\n"), true}});
  ASSERT_TRUE(compile);
  EXPECT_EQ(compile->kind, Reply::Kind::ToolResult);
  EXPECT_EQ(compile->exit_code, 3);
  EXPECT_EQ(compile->out, binary);
  EXPECT_EQ(compile->err, "a.c:1: error: x\n");
  EXPECT_FALSE(compile->warning);

  // The warning is an optional on the wire, so both its forms are read; exit code -1 shows that
  // the sign survives.
  for (const std::optional<std::string>& warning :
       {std::optional<std::string>(), std::optional<std::string>("kept, but may differ")}) {
    const auto link = read_back(
        Response{Response::LinkResult{-1, bytes_of(""), bytes_of("ld: x\n"), false, warning}});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, Reply::Kind::ToolResult);
    EXPECT_EQ(link->exit_code, -1);
    EXPECT_EQ(link->err, "ld: x\n");
    EXPECT_EQ(link->warning, warning);
  }

  const auto error = read_back(Response{Response::Error{"failed to run compiler: gone"}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Reply::Kind::Error);
  EXPECT_EQ(error->message, "failed to run compiler: gone");

  EXPECT_EQ(read_back(Response{Response::ShuttingDown{}})->kind, Reply::Kind::ShuttingDown);
  const auto pong = read_back(Response{Response::Pong{}});
  EXPECT_EQ(pong->kind, Reply::Kind::Pong);
  EXPECT_EQ(pong->message, "reply variant 0");
  EXPECT_EQ(read_back(Response{Response::Status{}})->kind, Reply::Kind::Other);
}

TEST(LaunchWire, ThePingFrameIsTheDaemonsPing) {
  EXPECT_TRUE(decoded_request(ping_frame()).is<Request::Ping>());
  const auto frame = kestrum_protocol::encode_frame(Request{Request::Ping{}}).value();
  EXPECT_EQ(ping_frame(), std::string(frame.begin(), frame.end()));
}

TEST(LaunchWire, ABrokenReplyIsNone) {
  const auto frame =
      kestrum_protocol::encode_frame(
          Response{Response::LinkResult{0, bytes_of("o"), bytes_of("e"), false, "w"}})
          .value();
  const std::string payload(frame.begin() + kHeaderSize, frame.end());
  // The uncut payload has to decode first, or the refusals below would say nothing about the cuts.
  ASSERT_TRUE(decode_reply(kProtocolVersion, payload));
  // Every cut short of the whole payload is no reply.
  for (std::size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(decode_reply(kProtocolVersion, payload.substr(0, n))) << n;
  // The `cached` flag is a bool: 0 or 1.
  std::string bad_flag = payload;
  // Offset 26 is the flag: four bytes of variant index, four of exit code, then two outputs of an
  // eight-byte length and one byte each. Longer sample outputs would move it.
  bad_flag[4 + 4 + 9 + 9] = 2;
  EXPECT_FALSE(decode_reply(kProtocolVersion, bad_flag));
  // Another protocol version is read as no result at all.
  const auto other = decode_reply(5, payload);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Reply::Kind::Other);
  EXPECT_EQ(other->message, "a reply in protocol version 5, not 6");

  // The version alone takes four bytes, so 3 is too short and 4 announces an empty payload.
  // kMaxFrameSize is 0x01000000, little-endian 00 00 00 01, and the last header is one above it.
  EXPECT_FALSE(frame_length(std::string("\x03\0\0\0", 4)));
  EXPECT_EQ(frame_length(std::string("\x04\0\0\0", 4)), 4u);
  EXPECT_EQ(frame_length(std::string("\0\0\0\x01", 4)), kMaxFrameSize);
  EXPECT_FALSE(frame_length(std::string("\x01\0\0\x01", 4)));
}

// The same verdict as the daemon's validator on every sequence class, and on random bytes.
TEST(LaunchWire, Utf8AsTheDaemonJudgesIt) {
  // No verdicts are listed, as only agreement with the daemon counts. Some samples sit on either
  // side of a limit, such as the start of the surrogates (ed 9f bf, ed a0 80) and the highest code
  // point (f4 8f bf bf, f4 90 80 80). The last literal is split because "b" would otherwise be
  // read as part of the hex escape.
  const std::string samples[] = {
      "",
      "plain",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xc0\xaf",
      "\xc2",
      "\xe0\x80\xaf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xed\xa0\x80",
      "\xef\xbf\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\x80",
      "\xe2\x82",
      "a\xe2\x82\xac"
      "b\xff",
  };
  for (const std::string& s : samples)
    EXPECT_EQ(is_utf8(s), platform::is_valid_utf8(s)) << ::testing::PrintToString(s);
  // The fixed seed repeats the same strings on every run, so a mismatch can be reproduced.
  std::mt19937 rng(41);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 6, '\0');
    // Values run from 0x7f to 0xfe, nearly all outside ASCII, so lead and continuation bytes often
    // meet.
    for (char& c : s) c = static_cast<char>(0x7f + rng() % 0x80);
    ASSERT_EQ(is_utf8(s), platform::is_valid_utf8(s)) << ::testing::PrintToString(s);
  }
}

} // namespace
} // namespace kestrum_launch::wire
