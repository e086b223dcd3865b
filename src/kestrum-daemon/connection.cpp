#include "kestrum-daemon/connection.hpp"

#include <chrono>

#include "kestrum-daemon/request_log.hpp"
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
    state_.requests_in_flight.fetch_add(1, std::memory_order_acq_rel);
  }
  ~InFlight() {
    state_.last_activity.store(now_secs(), std::memory_order_relaxed);
    state_.requests_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

private:
  ServerState& state_;
};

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
    KESTRUM_DEBUG(kTarget, "received request", {"request", request_log_text(request)});
    InFlight in_flight(*state);

    if (request.is<Request::Shutdown>()) {
      // Nothing more is read from this connection, even a request already buffered.
      const Response reply{Response::ShuttingDown{}};
      auto sent = co_await connection.send(reply);
      if (sent) state->shutdown->notify_one();
      co_return sent;
    }
    const Response reply = co_await dispatch_request(*state, std::move(request));
    auto sent = co_await connection.send(reply);
    if (!sent) co_return sent;
  }
}

} // namespace kestrum_daemon::server
