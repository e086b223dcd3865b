#include "kestrum-daemon/server/connection.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrum-daemon/server/request_log.hpp"
#include "kestrum-ipc/unix_socket.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::server";

// A request between its receipt and its reply. The watchdog sees the activity stamp move before
// the count drops, so it never finds the daemon idle while a request runs or just after it.
class InFlight {
public:
  explicit InFlight(ServerState& state) : state_(state) {
    state_.last_activity.store(now_secs(), std::memory_order_relaxed);
    state_.requests_in_flight.fetch_add(1);
  }
  ~InFlight() {
    state_.last_activity.store(now_secs(), std::memory_order_relaxed);
    // Sequentially consistent with the stop's flag and count (server.cpp): either the stop sees
    // this request in flight, or this request sees the stop and wakes it.
    if (state_.requests_in_flight.fetch_sub(1) == 1 && state_.stopping.load())
      state_.requests_done->notify_one();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

private:
  ServerState& state_;
};

// The request's reply, or none when the client hung up first: the request is then cancelled
// where it waits (a tool it runs is killed with its process group) and unwound before this
// returns, so nothing it was doing goes on for nobody.
asio::awaitable<std::optional<Response>>
answer_while_connected(kestrum_ipc::IpcConnection& connection, ServerState& state,
                       Request request) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, dispatch_failure, reply, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, dispatch_request(state, std::move(request)),
                         asio::experimental::deferred),
          asio::co_spawn(ex, connection.hung_up(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (dispatch_failure) std::rethrow_exception(dispatch_failure);
    co_return std::move(reply);
  }
  (void)watch_failure;
  co_return std::nullopt;
}

// Tools run for a request create their files under the sender's umask, read as the request
// arrives: the one a plain run of the line in its place would have had.
void note_peer(kestrum_ipc::IpcConnection& connection, Request& request) {
  kestrum_protocol::Peer* peer = nullptr;
  if (auto* r = request.get_if<Request::Compile>()) peer = &r->peer;
  if (auto* r = request.get_if<Request::CompileEphemeral>()) peer = &r->peer;
  if (auto* r = request.get_if<Request::LinkEphemeral>()) peer = &r->peer;
  if (!peer) return;
  const auto found = kestrum_ipc::unix_socket::peer_process(connection.native_handle());
  if (!found) return;
  peer->pid = static_cast<std::uint32_t>(found->pid);
  if (found->umask) peer->umask = static_cast<std::uint32_t>(*found->umask);
}

} // namespace

asio::awaitable<std::expected<void, kestrum_ipc::IpcError>>
handle_connection(kestrum_ipc::IpcConnection connection, std::shared_ptr<ServerState> state) {
  for (;;) {
    kestrum_ipc::RecvResult<Request> got = co_await connection.recv<Request>();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) {
      KESTRUM_DEBUG(kTarget, "client disconnected");
      co_return std::expected<void, kestrum_ipc::IpcError>();
    }
    Request request = std::move(**got);
    note_peer(connection, request);
    KESTRUM_DEBUG(kTarget, "received request", {"request", request_log_text(request)});
    InFlight in_flight(*state);

    // A daemon that is stopping takes no new work: the client runs its tool itself.
    if (state->stopping.load()) {
      const Response reply{Response::ShuttingDown{}};
      co_return co_await connection.send(reply);
    }
    if (request.is<Request::Shutdown>()) {
      // Nothing more is read from this connection, even a request already buffered.
      const Response reply{Response::ShuttingDown{}};
      auto sent = co_await connection.send(reply);
      if (sent) state->shutdown->notify_one();
      co_return sent;
    }
    const std::optional<Response> reply =
        co_await answer_while_connected(connection, *state, std::move(request));
    if (!reply) {
      KESTRUM_DEBUG(kTarget, "client disconnected during its request");
      co_return std::expected<void, kestrum_ipc::IpcError>();
    }
    auto sent = co_await connection.send(*reply);
    if (!sent) co_return sent;
  }
}

} // namespace kestrum_daemon::server
