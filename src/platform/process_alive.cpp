#include "platform/process_alive.hpp"

#include <signal.h>

#include <limits>

namespace platform {

bool is_process_alive(std::uint32_t pid) {
  // kill(0, ..) and negative ids address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace platform
