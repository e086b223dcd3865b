// The launcher's side of the daemon's socket: where it is, and one request sent and its reply read
// over a fresh connection. Blocking calls on the calling thread; they read the environment and
// must not race with code that changes it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace kestrum_launch {

// The daemon's default endpoint, by the rule the daemon follows (kestrum-ipc/endpoint.hpp):
// "$XDG_RUNTIME_DIR/kestrum/sock" when that variable is set and UTF-8, else
// "/tmp/kestrum-UID/sock", UID the user id in decimal.
std::string default_endpoint();

struct ExchangeFailure {
  enum class Kind {
    NotReached, // nothing listens there, or not a process of this user
    Ended,      // the connection ended before a whole reply came
  };
  Kind kind;
  std::string reason; // the system's message, or what happened
  pid_t peer = 0;     // Ended: the process that took the request
};

// A whole reply frame: its header (length and version) and its payload.
struct ReplyFrame {
  std::uint32_t version = 0;
  std::string payload;
};

// One round trip: connects to `endpoint`, checks that the process there runs as this user, sends
// `frame` and reads one reply frame.
std::expected<ReplyFrame, ExchangeFailure> round_trip(const std::string& endpoint,
                                                      std::string_view frame);

} // namespace kestrum_launch
