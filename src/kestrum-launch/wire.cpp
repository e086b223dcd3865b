/*
 * Builds request frames and takes reply frames apart. A frame is a 32-bit length, which does not
 * count itself, then a 32-bit version, a 32-bit variant number and the variant's fields; a text is
 * a 64-bit size followed by its bytes. request_frame picks the variant through request_kind and
 * fills a Writer. For a reply, frame_length checks the leading length, and decode_reply takes the
 * version apart from the payload, which starts at the variant number.
 */
#include "kestrum-launch/wire.hpp"

#include <bit>
#include <cstring>

#include "kestrum-launch/archive_guard.hpp"

namespace kestrum_launch::wire {

namespace {

// Writer and Reader copy integers as they lie in memory, so on another byte order each number
// would be swapped.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

// Variant numbers of the protocol's Request and Response.
constexpr std::uint32_t kCompileEphemeral = 9;
constexpr std::uint32_t kLinkEphemeral = 10;
constexpr std::uint32_t kPing = 0;
// Requests and replies are numbered separately: 0 is both ping and pong, 9 both a compile request
// and an error reply.
constexpr std::uint32_t kPong = 0;
constexpr std::uint32_t kShuttingDown = 1;
constexpr std::uint32_t kCompileResult = 6;
constexpr std::uint32_t kLinkResult = 8;
constexpr std::uint32_t kError = 9;

// Appends fields back to back without padding, so the order of calls is the wire layout.
class Writer {
public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void u32(std::uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  // Open to change, for the single presence byte and for filling in the length at the end.
  std::string& bytes() { return out_; }

private:
  std::string out_;
};

// Reads fields in order from a view it does not own. A failure sticks: later reads give zero,
// false or empty text, so a caller can read several fields and test ok() once.
class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  template <typename I> I fixed() {
    I v{};
    if (!take(sizeof v)) return v;
    // take() has already moved `at_` past the value, hence the step back.
    std::memcpy(&v, in_.data() + at_ - sizeof v, sizeof v);
    return v;
  }
  bool flag() {
    const auto b = fixed<std::uint8_t>();
    // A byte other than 0 or 1 is malformed, not true.
    if (b > 1) ok_ = false;
    return b == 1;
  }
  std::string bytes() {
    const auto n = fixed<std::uint64_t>();
    // Compared with what is left instead of adding `n` to `at_`, so a huge size cannot wrap round,
    // and it is refused before any text is allocated.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    take(static_cast<std::size_t>(n));
    return std::string(in_.substr(at_ - n, n));
  }

private:
  bool take(std::size_t n) {
    if (!ok_ || in_.size() - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The bytes a request will take, to reserve them at once.
std::size_t estimate(const ToolLine& line) {
  // The working directory counts twice because a compile request carries it twice. The 64 covers
  // the fixed fields and size prefixes, 57 bytes for a compile; the 16 per variable is its two
  // text sizes.
  std::size_t n = 64 + 2 * line.cwd.size() + line.tool.size();
  for (const auto& a : line.args) n += 8 + a.size();
  for (const auto& e : line.env) n += 16 + e.size();
  return n;
}

// Response words are not checked because they only help choose the variant and are not sent.
bool line_is_utf8(const ToolLine& line) {
  if (!is_utf8(line.tool) || !is_utf8(line.cwd)) return false;
  for (const auto& a : line.args)
    if (!is_utf8(a)) return false;
  for (const auto& e : line.env)
    if (!is_utf8(e)) return false;
  return true;
}

} // namespace

// The order of tests matters: rustc is a compile even without "-c", and an archiver must be
// settled before the scan for "-c", or `ar -c` would count as a compile.
RequestKind request_kind(const ToolLine& line) {
  std::string_view name = base_name(line.tool);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name == "rustc") return RequestKind::Compile;
  // An archiver's "-c" is its modifier that creates the archive quietly.
  if (is_archiver(line.tool)) return RequestKind::Link;
  for (const auto* words : {&line.args, &line.response_words})
    for (const auto& a : *words)
      if (a == "-c" || a == "/c") return RequestKind::Compile;
  return RequestKind::Link;
}

// Steps one whole sequence at a time, with the lead byte fixing its length and the range of the
// second byte. For example, E0 80 80 fails because after E0 the second byte must be at least A0.
// Empty text passes.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in (no overlong forms,
    // no surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // its later bytes are read.
    if (static_cast<std::size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += len;
  }
  return true;
}

// Gives no frame when a sent text is not UTF-8 or the result is over kMaxFrameSize. The two
// variants differ only in their number and in the extra working directory that a compile puts
// before the tool.
std::optional<std::string> request_frame(const ToolLine& line) {
  if (!line_is_utf8(line)) return std::nullopt;
  Writer w(estimate(line));
  w.u32(0); // the length, written last
  w.u32(kProtocolVersion);
  const bool compile = request_kind(line) == RequestKind::Compile;
  w.u32(compile ? kCompileEphemeral : kLinkEphemeral);
  w.u32(line.pid);
  if (compile) w.text(line.cwd); // working_dir
  w.text(line.tool);
  w.u64(line.args.size());
  for (const auto& a : line.args) w.text(a);
  w.text(line.cwd);
  // Env: present, then its (name, value) pairs.
  std::uint64_t pairs = 0;
  // The count goes ahead of the pairs, so it must leave out the same entries as the loop that
  // writes them: those without "=".
  for (const auto& e : line.env) pairs += e.find('=') != std::string::npos;
  w.bytes().push_back(1);
  w.u64(pairs);
  for (const auto& e : line.env) {
    // Split at the first "=", so "A=b=c" becomes "A" and "b=c".
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    w.text(std::string_view(e).substr(0, eq));
    w.text(std::string_view(e).substr(eq + 1));
  }
  std::string& frame = w.bytes();
  // Less the 4 bytes of the length field itself, whose placeholder zero is overwritten below.
  const std::uint64_t length = frame.size() - 4;
  if (length > kMaxFrameSize) return std::nullopt;
  const auto field = static_cast<std::uint32_t>(length);
  std::memcpy(frame.data(), &field, sizeof field);
  return std::move(frame);
}

std::string ping_frame() {
  Writer w(12);
  w.u32(8); // the version and the variant
  w.u32(kProtocolVersion);
  w.u32(kPing);
  return std::move(w.bytes());
}

// A length under 4 could not even hold the version and is refused, as is a header shorter than 4
// bytes.
std::optional<std::uint32_t> frame_length(std::string_view header) {
  if (header.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header.data(), sizeof length);
  if (length < 4 || length > kMaxFrameSize) return std::nullopt;
  return length;
}

// None means a malformed payload. Another version or an unknown variant still gives a Reply, with
// the reason in `message` and its kind left at the default; with another version the payload is
// not read at all.
std::optional<Reply> decode_reply(std::uint32_t version, std::string_view payload) {
  Reply reply;
  if (version != kProtocolVersion) {
    reply.message = "a reply in protocol version " + std::to_string(version) + ", not " +
                    std::to_string(kProtocolVersion);
    return reply;
  }
  Reader r(payload);
  const auto variant = r.fixed<std::uint32_t>();
  if (!r.ok()) return std::nullopt;
  switch (variant) {
  case kPong:
    reply.kind = Reply::Kind::Pong;
    reply.message = "reply variant " + std::to_string(variant);
    return reply;
  case kShuttingDown:
    reply.kind = Reply::Kind::ShuttingDown;
    return reply;
  case kError:
    reply.kind = Reply::Kind::Error;
    reply.message = r.bytes();
    break;
  case kCompileResult:
  case kLinkResult:
    reply.kind = Reply::Kind::ToolResult;
    reply.exit_code = r.fixed<std::int32_t>();
    reply.out = r.bytes();
    reply.err = r.bytes();
    (void)r.flag(); // cached
    // Only a link result has this further flag, and the text follows only when it is set; reading
    // it for a compile result would run past that reply's fields.
    if (variant == kLinkResult && r.flag()) reply.warning = r.bytes();
    break;
  default:
    reply.message = "reply variant " + std::to_string(variant);
    return reply;
  }
  // One test covers the fields read above, since a failed Reader stays failed.
  if (!r.ok()) return std::nullopt;
  return reply;
}

} // namespace kestrum_launch::wire
