#include "kestrum-daemon/server/status_mode.hpp"

#include <fmt/format.h>

#include "kestrum-daemon/server/version.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "kestrum-ipc/endpoint.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_daemon::server {

using kestrum_protocol::Request;
using kestrum_protocol::Response;

std::expected<kestrum_protocol::DaemonStatus, std::string>
probe_existing_daemon(const std::string& endpoint) {
  auto conn = kestrum_ipc::BlockingConnection::connect(endpoint);
  if (!conn) return std::unexpected(conn.error().message());
  const Request status{Request::Status{}};
  if (auto sent = conn->send(status); !sent) return std::unexpected(sent.error().message());
  auto reply = conn->recv<Response>();
  if (!reply) return std::unexpected(reply.error().message());
  if (!*reply) return std::unexpected(std::string("connection closed"));
  if (const auto* s = (*reply)->get_if<Response::Status>()) return s->status;
  return std::unexpected(fmt::format("unexpected response: {}", **reply));
}

int run_status_mode(const std::string& endpoint, std::FILE* out) {
  fmt::print(out, "kestrum-daemon v{}\n\n", kDaemonVersion);
  fmt::print(out, "  endpoint:   {}\n", endpoint);
  fmt::print(out, "  lock file:  {}\n\n", kestrum_ipc::lock_file_path().path());
  const auto status = probe_existing_daemon(endpoint);
  if (status) {
    fmt::print(out, "  status:     running\n");
    fmt::print(out, "  uptime:     {}s\n", status->uptime_secs);
    fmt::print(out, "  artifacts:  {}\n", status->artifact_count);
    fmt::print(out, "  cache size: {} bytes\n", status->cache_size_bytes);
    fmt::print(out, "  metadata:   {} entries\n", status->metadata_entries);
    fmt::print(out, "  hits/miss:  {} / {}\n", status->cache_hits, status->cache_misses);
  } else {
    fmt::print(out, "  status:     not running\n\nStart with: kestrum-daemon --foreground\n");
  }
  std::fflush(out);
  return 0;
}

} // namespace kestrum_daemon::server
