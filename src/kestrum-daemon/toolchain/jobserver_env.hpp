// The make jobserver of a client's environment: make and cargo pass their children the pipe
// descriptors (or the fifo) of a token pool in MAKEFLAGS, MFLAGS and CARGO_MAKEFLAGS. The
// descriptors exist only in the client's processes, so a tool the daemon starts would fail to
// connect and warn about it; the options go before anything reads the environment, and with
// them out they enter no key (their numbers change from build to build).
// Thread-safety: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum_daemon::toolchain {

// `flags` without its "--jobserver-fds=" and "--jobserver-auth=" words (words are separated by
// single blanks; the others stay as they were).
std::string without_jobserver_options(std::string_view flags);

// Applies `without_jobserver_options` to MAKEFLAGS, MFLAGS and CARGO_MAKEFLAGS of `env`.
void drop_jobserver_options(std::optional<std::vector<std::pair<std::string, std::string>>>& env);

} // namespace kestrum_daemon::toolchain
