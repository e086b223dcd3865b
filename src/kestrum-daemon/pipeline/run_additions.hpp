// The files the daemon adds to a tool run of its own (the private depfile or dep-info in this
// process's depfile directory). When one cannot be made (the cache's file system is full, the
// directory was removed and cannot be made again) the line runs as the client gave it, uncached:
// the cache never makes a build fail that would pass without it.
// Thread-safety: any thread; `warn_addition_failed` logs at most once a minute per daemon.
#pragma once

#include <string_view>

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

// Makes this process's depfile directory again when it is gone; whether it is there now.
bool ensure_depfile_dir(server::ServerState& state);

// Whether the messages of a failed run name a file in this process's depfile directory: the
// tool could not write what the daemon added.
bool failed_on_addition(const server::ServerState& state, std::string_view stderr_text);

// "could not make a file the daemon adds to a run ({detail}): running lines as given, uncached",
// at most once a minute.
void warn_addition_failed(server::ServerState& state, std::string_view detail);

} // namespace kestrum_daemon::pipeline
