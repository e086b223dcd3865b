/*
 * Asks the daemon on an endpoint for its status and prints the answer as a report for a person.
 * The probe sends one request over a blocking connection and returns either the figures or a text
 * saying why there are none. The report puts the main figures through the duration, size and ratio
 * functions, then walks the whole status record and prints what those first lines left out. The
 * outcome of the probe alone decides the exit status.
 */
#include "kestrum-daemon/server/status_mode.hpp"

#include <sys/socket.h>

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "kestrum-daemon/server/version.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "kestrum-ipc/endpoint.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_daemon::server {

using kestrum_protocol::Request;
using kestrum_protocol::Response;

namespace {

// The figures the first lines show; every other one follows under its label.
constexpr std::array<std::string_view, 8> kHeadline = {
    "version",      "cache_size_bytes", "uptime_secs", "cache_hits",
    "cache_misses", "link_hits",        "link_misses", "cache_dir"};

// Looked up by field name, so the order here does not set the order of the report; that follows
// `DaemonStatus::each`.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kLabels = {{
    {"artifact_count", "artifacts kept"},
    {"metadata_entries", "file stamps held"},
    {"total_compilations", "compile requests"},
    {"non_cacheable", "compiles not kept"},
    {"compile_errors", "compiles that failed"},
    {"time_saved_ms", "time saved (ms)"},
    {"total_links", "link and archive requests"},
    {"link_non_cacheable", "links not kept"},
    {"dep_graph_contexts", "graph contexts"},
    {"dep_graph_files", "graph files"},
    {"dep_graph_version", "graph format version"},
    {"dep_graph_disk_size", "graph on disk (bytes)"},
    {"sessions_total", "build sessions"},
    {"sessions_active", "build sessions open"},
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

// The branch is chosen at compile time, so a status field of another type needs only an fmt
// formatter to be printed.
template <typename T> std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, kestrum_core::NormalizedPath>)
    return value.path();
  else
    return fmt::format("{}", value);
}

void print_rest(std::FILE* out, const kestrum_protocol::DaemonStatus& status) {
  auto line = [out](std::string_view name, const auto& value) {
    // The return leaves only this lambda, so the walk goes on with the next figure.
    for (std::string_view headline : kHeadline)
      if (headline == name) return;
    // The longest label, "link and archive requests", takes 26 columns with its colon, so a width
    // of 27 still leaves one space before the value.
    fmt::print(out, "  {:<27}{}\n", label_of(name) + ":", shown(value));
  };
  kestrum_protocol::DaemonStatus::each(status, line);
}

} // namespace

std::string duration_text(std::uint64_t secs) {
  // For 10921 seconds: 3 hours, 182 whole minutes of which 2 remain past the hours, and 1 second.
  // Hours are not split into days.
  const std::uint64_t h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, sec);
  if (m > 0) return fmt::format("{}m {}s", m, sec);
  return fmt::format("{}s", sec);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The value is in KiB on entry. 10737418240 bytes start as 10485760 KiB and take two more
  // divisions to reach 10.0 GiB. The second condition stops at PiB, so the index stays inside the
  // table.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string hits_text(std::uint64_t hits, std::uint64_t misses) {
  const std::uint64_t total = hits + misses;
  // Also keeps the division below from dividing by zero.
  if (total == 0) return "no requests yet";
  // Multiplying first keeps the integer ratio: 5 of 7 gives 500 / 7 = 71, rounded down.
  return fmt::format("{} hits, {} misses ({}% hits)", hits, misses, hits * 100 / total);
}

std::expected<ProbedDaemon, std::string> probe_existing_daemon(const std::string& endpoint) {
  auto conn = kestrum_ipc::BlockingConnection::connect(endpoint);
  if (!conn) return std::unexpected(conn.error().message());
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel reports the peer's pid, not the reply. A failed lookup gives 0 and does not fail
  // the probe.
  const std::uint32_t pid =
      ::getsockopt(conn->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
          ? static_cast<std::uint32_t>(cred.pid)
          : 0;
  const Request status{Request::Status{}};
  if (auto sent = conn->send(status); !sent) return std::unexpected(sent.error().message());
  auto reply = conn->recv<Response>();
  if (!reply) return std::unexpected(reply.error().message());
  // A receive can succeed and still hold no message, which means the peer closed the connection.
  if (!*reply) return std::unexpected(std::string("connection closed"));
  if (const auto* s = (*reply)->get_if<Response::Status>()) return ProbedDaemon{s->status, pid};
  return std::unexpected(fmt::format("unexpected response: {}", **reply));
}

int run_status_mode(const std::string& endpoint, std::FILE* out) {
  fmt::print(out, "kestrum-daemon v{}\n\n", kDaemonVersion);
  fmt::print(out, "  endpoint:   {}\n", endpoint);
  fmt::print(out, "  lock file:  {}\n\n", kestrum_ipc::lock_file_path().path());
  const auto probed = probe_existing_daemon(endpoint);
  // Every probe failure ends here, an unexpected reply included.
  if (!probed) {
    fmt::print(out, "  status:     not running\n\nStart with: kestrum-daemon --foreground\n");
    std::fflush(out);
    return 1;
  }
  const kestrum_protocol::DaemonStatus& status = probed->status;
  const std::uint64_t budget = kestrum_core::config::Config::default_config().disk_budget_bytes;
  fmt::print(out, "  status:     running, pid {}, up {}\n", probed->pid,
             duration_text(status.uptime_secs));
  fmt::print(out, "  compiles:   {}\n", hits_text(status.cache_hits, status.cache_misses));
  fmt::print(out, "  links:      {}\n", hits_text(status.link_hits, status.link_misses));
  fmt::print(out, "  cache size: {} of {} ({}%)\n", size_text(status.cache_size_bytes),
             size_text(budget), status.cache_size_bytes * 100 / budget);
  fmt::print(out, "  cache:      {}\n\n", status.cache_dir.path());
  print_rest(out, status);
  std::fflush(out);
  return 0;
}

} // namespace kestrum_daemon::server
