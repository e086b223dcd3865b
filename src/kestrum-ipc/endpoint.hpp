// Where the daemon's socket and lock file live, the lock file itself, and whether a process is
// alive. Every location is computed afresh from the environment. Thread-safety: callable from
// any thread, but they read the environment and must not race with code that changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "kestrum-core/path.hpp"
#include "platform/io_error.hpp"

namespace kestrum_ipc {

// "$XDG_RUNTIME_DIR/kestrum/sock" when the variable is set and valid UTF-8 (taken as it stands,
// so a trailing "/" gives "//"), else "/tmp/kestrum-UID/sock" with the process's real user id in
// decimal. A plain path, not normalised.
std::string default_endpoint();

// "daemon.lock" beside the default endpoint (also when the daemon listens elsewhere).
kestrum_core::NormalizedPath lock_file_path();

// Creates the lock file's directory (missing parents with the usual mode, the directory itself
// 0700 as the socket directory is), then writes `pid` in decimal without a newline. The file is
// opened without following a symbolic link, close-on-exec. A directory that is a link, or that
// belongs to another user or is writable by group or others, is refused.
std::expected<void, platform::IoError> write_lock_file(std::uint32_t pid);

// Deletes the lock file; every failure, its absence included, is ignored.
void remove_lock_file();

// True when signal 0 can be sent to `pid` (see platform/process_alive.hpp).
bool is_process_alive(std::uint32_t pid);

} // namespace kestrum_ipc
