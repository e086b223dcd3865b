#include "kestrum-daemon/server/status_mode.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kestrum-daemon/server/version.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "kestrum-ipc/endpoint.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_daemon::server {

using kestrum_protocol::Request;
using kestrum_protocol::Response;

namespace {

// The figures the first lines show; every other one follows under its label.
constexpr std::array<std::string_view, 7> kHeadline = {
    "version",          "artifact_count", "cache_size_bytes", "uptime_secs",
    "metadata_entries", "cache_hits",     "cache_misses"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kLabels = {{
    {"total_compilations", "compiles"},
    {"non_cacheable", "not cacheable"},
    {"compile_errors", "compile errors"},
    {"time_saved_ms", "time saved (ms)"},
    {"total_links", "links and archives"},
    {"link_hits", "link hits"},
    {"link_misses", "link misses"},
    {"link_non_cacheable", "links not cacheable"},
    {"dep_graph_contexts", "graph contexts"},
    {"dep_graph_files", "graph files"},
    {"dep_graph_version", "graph version"},
    {"dep_graph_disk_size", "graph on disk (bytes)"},
    {"sessions_total", "sessions"},
    {"sessions_active", "sessions active"},
    {"cache_dir", "cache folder"},
}};

// A figure's label: its own, or its field name with spaces for a figure newer than this table.
std::string label_of(std::string_view name) {
  for (const auto& [field, label] : kLabels)
    if (field == name) return std::string(label);
  std::string spaced(name);
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return spaced;
}

template <typename T> std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, kestrum_core::NormalizedPath>)
    return value.path();
  else
    return fmt::format("{}", value);
}

void print_rest(std::FILE* out, const kestrum_protocol::DaemonStatus& status) {
  auto line = [out](std::string_view name, const auto& value) {
    for (std::string_view headline : kHeadline)
      if (headline == name) return;
    fmt::print(out, "  {:<23}{}\n", label_of(name) + ":", shown(value));
  };
  kestrum_protocol::DaemonStatus::each(status, line);
}

} // namespace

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
  if (!status) {
    fmt::print(out, "  status:     not running\n\nStart with: kestrum-daemon --foreground\n");
    std::fflush(out);
    return 1;
  }
  fmt::print(out, "  status:     running\n");
  fmt::print(out, "  uptime:     {}s\n", status->uptime_secs);
  fmt::print(out, "  artifacts:  {}\n", status->artifact_count);
  fmt::print(out, "  cache size: {} bytes\n", status->cache_size_bytes);
  fmt::print(out, "  metadata:   {} entries\n", status->metadata_entries);
  fmt::print(out, "  hits/miss:  {} / {}\n", status->cache_hits, status->cache_misses);
  print_rest(out, *status);
  std::fflush(out);
  return 0;
}

} // namespace kestrum_daemon::server
