// The status mode: without `--foreground` the executable reports whether a daemon answers on
// the endpoint and prints every figure of its Status reply: first what a user asks (its pid and
// uptime, hits and misses with the hit ratio of compiles and of links, the cache's size against
// its budget), then the internal figures, each labelled in words. It exits 0 when one answered
// and 1 when none did, so that scripts can test it. Nothing is logged or written; the probe has
// no time limit. Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>

#include "kestrum-protocol/records.hpp"

namespace kestrum_daemon::server {

struct ProbedDaemon {
  kestrum_protocol::DaemonStatus status;
  std::uint32_t pid = 0; // the process that answered, by its socket's credentials
};

// Connects, asks for Status, and returns the figures or why not.
std::expected<ProbedDaemon, std::string> probe_existing_daemon(const std::string& endpoint);

// "3h 2m 1s", "2m 0s", "5s".
std::string duration_text(std::uint64_t secs);
// Bytes in the largest binary unit that keeps a whole part: "512 bytes", "1.5 KiB", "10.0 GiB".
std::string size_text(std::uint64_t bytes);
// "5 hits, 2 misses (71% hits)"; without requests "no requests yet".
std::string hits_text(std::uint64_t hits, std::uint64_t misses);

// Prints the report for `endpoint` to `out`; the exit status (0 running, 1 not running).
int run_status_mode(const std::string& endpoint, std::FILE* out);

} // namespace kestrum_daemon::server
