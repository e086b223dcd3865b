// Whether a process id names a live process this process may signal. Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// True when signal 0 can be sent to `pid`: the process exists and we may signal it. False for
// a process id nobody has, for 0 (our own process group) and for ids above the signed range, and
// also for a live process of another user.
bool is_process_alive(std::uint32_t pid);

} // namespace platform
