// The compile-journal line of a request that ran (or replayed) a tool, and the `LinkEphemeral`
// arm that writes it after the link handler and before the reply is sent.
// Thread-safety: free functions; the journal only queues the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

struct JournalOutcome {
  std::string outcome; // "hit", "miss", "link_hit", "link_miss" or "error"
  std::int32_t exit_code = 0;
};

// The journal's reading of a reply: a result with exit code 0 is a hit or a miss by `cached`,
// any other exit code is an "error" with that code, an `Error` reply an "error" with -1. None
// for any other reply.
std::optional<JournalOutcome> journal_outcome(const kestrum_protocol::Response& reply);

// `handle_link_ephemeral`, then the request's journal line.
asio::awaitable<kestrum_protocol::Response>
link_ephemeral_arm(server::ServerState& state, kestrum_protocol::Request::LinkEphemeral request);

} // namespace kestrum_daemon::pipeline
