// The status mode: without `--foreground` the executable reports whether a daemon answers on
// the endpoint, prints its main figures and exits 0. Nothing is logged or written; the probe
// has no time limit. Main thread only.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "kestrum-protocol/records.hpp"

namespace kestrum_daemon::server {

// Connects, asks for Status, and returns the figures or why not.
std::expected<kestrum_protocol::DaemonStatus, std::string>
probe_existing_daemon(const std::string& endpoint);

// Prints the report for `endpoint` to `out`; the exit status (always 0).
int run_status_mode(const std::string& endpoint, std::FILE* out);

} // namespace kestrum_daemon::server
