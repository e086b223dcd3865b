#include "kestrum-daemon/toolchain/session_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kestrum-core/path_util.hpp"

namespace kestrum_daemon::toolchain {

void write_session_log(kestrum_depgraph::SessionManager& sessions,
                       const kestrum_depgraph::SessionId& session, std::string_view line) {
  // Only the log path is copied out: the session's statistics may be large.
  std::optional<std::string> log_file;
  sessions.update(session, [&](const kestrum_depgraph::Session& s) {
    // A relative name is the client's: it is resolved against the session's working directory,
    // not against the daemon's.
    if (s.log_file)
      log_file = kestrum_core::path_util::join(s.working_dir.path(), s.log_file->path());
  });
  if (!log_file) return;
  // Non-blocking so that a FIFO without a reader fails the open instead of stalling the request.
  const int fd = ::open(log_file->c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // One write: an append of the whole line at the end of the file.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

} // namespace kestrum_daemon::toolchain
