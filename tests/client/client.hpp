// The client side of the end-to-end tests: typed requests and their replies over
// `BlockingConnection`, and raw frames over a plain socket for byte-level tests. Every object
// belongs to one thread; the free functions may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrum-ipc/blocking.hpp"
#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_test_client {

using kestrum_protocol::Request;
using kestrum_protocol::Response;
using namespace std::chrono_literals;

// One request and its reply; a transport or protocol failure, or a close without a reply, as its
// text.
std::expected<Response, std::string> try_exchange(kestrum_ipc::BlockingConnection& conn,
                                                  const Request& request);
std::expected<Response, std::string> try_exchange(const std::string& endpoint,
                                                  const Request& request);
// The same, throwing `std::runtime_error` with that text (for tests where it cannot happen).
Response exchange(const std::string& endpoint, const Request& request);
Response exchange(kestrum_ipc::BlockingConnection& conn, const Request& request);

// A tool command line as a build tool sends it: `tool` as written, the arguments after it, the
// working directory and the environment as NAME=value entries.
struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::uint32_t client_pid = 0;
};

// Whether a command line compiles (a "-c" or "/c" argument, or a rustc tool) and goes as
// `CompileEphemeral`, or links or archives and goes as `LinkEphemeral`.
bool is_compile_line(const std::string& tool, const std::vector<std::string>& args);
Request compile_ephemeral(const ToolCall& call);
Request link_ephemeral(const ToolCall& call);
// The request `is_compile_line` chooses.
Request tool_request(const ToolCall& call);

// What a `CompileResult` or `LinkResult` carries; none for any other reply.
struct ToolReply {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool cached = false;
};
std::optional<ToolReply> tool_reply(const Response& response);
// The message of an `Error` reply, or a text naming what came instead.
std::string error_text(const Response& response);

// The daemon's status; throws `std::runtime_error` when the reply is not a status.
kestrum_protocol::DaemonStatus status(const std::string& endpoint);
// Waits until the daemon has applied every file event the kernel queued before the call (a
// Status that says its watcher settled): what a test waits for after it wrote a file and before
// it asks about it. False when no such Status came within `limit` (a margin no loaded machine
// reaches: the watcher applies an event some 50 ms after the writes around it stop), or at once
// when the daemon answers with anything else or not at all.
bool wait_watcher_settled(const std::string& endpoint, std::chrono::milliseconds limit = 120s);

// A raw client socket, for byte-level tests.
class RawClient {
public:
  explicit RawClient(const std::string& endpoint);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  void write_all(const std::vector<std::uint8_t>& bytes);
  void shut_write();
  // Every byte until the peer closes; none when it did not close within `limit`.
  std::optional<std::vector<std::uint8_t>> read_to_end(std::chrono::milliseconds limit = 10s);
  // Exactly n bytes, or fewer when the peer closed.
  std::vector<std::uint8_t> read_n(std::size_t n, std::chrono::milliseconds limit = 10s);

private:
  int fd_ = -1;
};

// A listening socket at `endpoint` (its directory made private first), for fake daemons; -1 when
// it cannot listen.
int listen_at(const std::string& endpoint);

std::vector<std::uint8_t> frame(const Request& request);
std::vector<std::uint8_t> frame(const Response& response);

} // namespace kestrum_test_client
