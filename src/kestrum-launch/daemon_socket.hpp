// The launcher's side of the daemon's socket: where it is, and one request sent and its reply read
// over a fresh connection. Blocking calls on the calling thread; they read the environment and
// must not race with code that changes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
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
    Stalled,    // the process there took the request and does not serve any more (see Watch)
  };
  Kind kind;
  std::string reason; // the system's message, or what happened
  pid_t peer = 0;     // Ended, Stalled: the process that took the request
};

// How a wait for the daemon is watched: `check` is asked about the process at the other end once
// it is connected (Moment::Connected) and every `interval` without a byte moving
// (Moment::Waited); a reason from it ends the wait as Stalled.
struct Watch {
  enum class Moment { Connected, Waited };
  std::chrono::milliseconds interval;
  std::function<std::optional<std::string>(pid_t peer, Moment)> check;
};

// A whole reply frame: its header (length and version) and its payload.
struct ReplyFrame {
  std::uint32_t version = 0;
  std::string payload;
};

// One round trip: connects to `endpoint`, checks that the process there runs as this user, sends
// `frame` and reads one reply frame, watched by `watch` when one is given.
std::expected<ReplyFrame, ExchangeFailure>
round_trip(const std::string& endpoint, std::string_view frame, const Watch* watch = nullptr);

// Whether a Ping over a fresh connection to `endpoint` is answered with a Pong within `limit`.
bool answers_ping(const std::string& endpoint, std::chrono::milliseconds limit);

// Whether something of this user accepts connections at `endpoint` (nothing is sent).
bool accepts_connections(const std::string& endpoint);

} // namespace kestrum_launch
