// The session log: the file a client names when it opens a session, where the compile paths
// append one human-readable line per decision ("[HIT] a.c -> a.o", "[MISS] ..."), so that a
// developer can see why each compile of a build was served from the cache or not. The file is
// opened for every line and closed after it, so the client may move or delete it at any time;
// it is never truncated.
// Thread-safety: callable from any thread at once. Each line goes out with its line feed in one
// append, so lines of concurrent requests never interleave. Blocks on one open and one write.
#pragma once

#include <string_view>

#include "kestrum-depgraph/session.hpp"

namespace kestrum_daemon::toolchain {

// Appends `line` and a line feed to the log file of `session` (a relative name taken from the
// session's working directory), creating it (mode 0600) when missing. Nothing happens without
// such a session or log file; a file that cannot be opened or written (a missing directory, no
// permission, a full disk, a pipe nobody reads) loses the line silently.
void write_session_log(kestrum_depgraph::SessionManager& sessions,
                       const kestrum_depgraph::SessionId& session, std::string_view line);

} // namespace kestrum_daemon::toolchain
