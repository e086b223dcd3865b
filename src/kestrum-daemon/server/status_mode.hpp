// The status mode: without `--foreground` the executable reports whether a daemon answers on
// the endpoint and prints every figure of its Status reply, the main ones first; it exits 0 when
// one answered and 1 when none did, so that scripts can test it. Nothing is logged or written;
// the probe has no time limit. Main thread only.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "kestrum-protocol/records.hpp"

namespace kestrum_daemon::server {

// Connects, asks for Status, and returns the figures or why not.
std::expected<kestrum_protocol::DaemonStatus, std::string>
probe_existing_daemon(const std::string& endpoint);

// Prints the report for `endpoint` to `out`; the exit status (0 running, 1 not running).
int run_status_mode(const std::string& endpoint, std::FILE* out);

} // namespace kestrum_daemon::server
