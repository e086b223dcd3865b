// Fuzz target: the frame decoder. The bytes are one connection's stream, read as requests and as
// responses: decoded whole, and fed through `ReceiveBuffer` in splits the input itself picks,
// both ways must give the same messages and end alike (the same error, or the same clean or
// unclean end). Every decoded message re-encodes to a frame that decodes equal.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "kestrum-ipc/receive_buffer.hpp"
#include "kestrum-protocol/wire.hpp"

namespace {

using kestrum_fuzz::Bytes;
using kestrum_fuzz::fuzz_check;

template <typename Message> struct Stream {
  std::vector<Message> messages;
  std::optional<std::string> error; // the diagnostic form of the error that ended the stream
  bool clean_end = false;           // no bytes left inside a frame
};

template <typename Message> Stream<Message> decode_whole(const Bytes& input) {
  Stream<Message> s;
  Bytes buffer = input;
  for (;;) {
    auto r = kestrum_protocol::decode_frame<Message>(buffer);
    if (!r) {
      s.error = kestrum_ipc::IpcError::from_protocol(r.error()).diagnostic();
      return s;
    }
    if (!*r) break;
    s.messages.push_back(std::move(**r));
  }
  if (buffer.empty())
    s.clean_end = true;
  else
    s.error = kestrum_ipc::IpcError::connection_closed().diagnostic();
  return s;
}

template <typename Message> Stream<Message> decode_split(const Bytes& input) {
  Stream<Message> s;
  kestrum_ipc::ReceiveBuffer rb;
  // The split sizes come from the input, so a run is a function of its bytes alone.
  kestrum_fuzz::Rng rng(input.size() * 0x9e3779b97f4a7c15ULL +
                        (input.empty() ? 0 : input.front() | input.back() << 8));
  std::size_t at = 0;
  while (at < input.size()) {
    std::span<std::uint8_t> room = rb.prepare();
    const std::size_t n =
        std::min({room.size(), input.size() - at, 1 + rng.below(std::size_t{64})});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    rb.commit(n);
    at += n;
    for (;;) {
      auto r = rb.take<Message>();
      if (!r) {
        s.error = r.error().diagnostic();
        return s;
      }
      if (!*r) break;
      s.messages.push_back(std::move(**r));
    }
  }
  auto end = rb.at_end<Message>();
  if (end)
    s.clean_end = true;
  else
    s.error = end.error().diagnostic();
  return s;
}

// Whether any message decoded.
template <typename Message> bool check_stream(const Bytes& input) {
  const Stream<Message> whole = decode_whole<Message>(input);
  const Stream<Message> split = decode_split<Message>(input);
  fuzz_check(whole.messages == split.messages, "split reading gives the same messages");
  fuzz_check(whole.error == split.error, "split reading ends with the same error");
  fuzz_check(whole.clean_end == split.clean_end, "split reading ends alike");
  for (const Message& m : whole.messages) {
    auto again = kestrum_protocol::encode_frame(m);
    fuzz_check(again.has_value(), "a decoded message encodes");
    Bytes buffer = std::move(*again);
    auto back = kestrum_protocol::decode_frame<Message>(buffer);
    fuzz_check(back.has_value() && back->has_value(), "a re-encoded message decodes");
    fuzz_check(**back == m, "a re-encoded message decodes equal");
    fuzz_check(buffer.empty(), "a re-encoded frame is consumed whole");
  }
  return !whole.messages.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  const bool request = check_stream<kestrum_protocol::Request>(input);
  const bool response = check_stream<kestrum_protocol::Response>(input);
  return request || response ? 0 : -1; // libFuzzer: -1 keeps it out of the corpus
}
