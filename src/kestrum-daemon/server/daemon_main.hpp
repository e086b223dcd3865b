// The daemon's start-up and orderly end: logging, the crash hook, the lock file, the runtime,
// the dependency graph, then the server on the runtime; after the run loop the tasks are
// cancelled and unwound, the workers and the blocking pool stopped, the shared state released
// and the journal drained before the process exits. Main thread only; does not return.
#pragma once

#include <memory>

#include "kestrum-daemon/server/command_line.hpp"
#include "kestrum-daemon/server/tool_handler.hpp"

namespace kestrum_daemon::server {

// Serves with `tools` answering the compile and link requests.
[[noreturn]] void run_daemon(const Args& args, std::shared_ptr<ToolRequestHandler> tools);

// Turns the `--log-level` text into the directive list to use: directives that do not parse are
// reported on standard error ("ignoring `{}`: {}") and skipped; "info" when none is left.
std::string usable_log_directives(std::string_view text);

} // namespace kestrum_daemon::server
