// The daemon's command line: the options record and its parser. Flags take no value, the idle
// timeout is an unsigned decimal number that fits 64 bits (an optional "+", leading zeros are
// decimal), an empty log level means "info". There is no configuration file: `--config` is
// refused with that message. A parse error exits 2, help and version exit 0.
// Pure apart from the output of help, version and errors; call it on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrum_daemon::server {

struct Args {
  std::string log_level = "info";
  bool foreground = false;
  std::optional<std::string> endpoint;
  std::uint64_t idle_timeout = 3600;
  bool no_depgraph_cache = false;
};

// What the caller does next: go on with the options, or exit with this status (the parser has
// already printed help, version or the error with the usage line).
struct ExitWith {
  int status = 0;
};
using ParseOutcome = std::variant<Args, ExitWith>;

ParseOutcome parse_command_line(int argc, const char* const* argv);

// The idle timeout's value: "+"? digits, fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_idle_timeout(std::string_view text);

} // namespace kestrum_daemon::server
