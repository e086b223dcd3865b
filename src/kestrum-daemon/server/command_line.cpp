/*
 * Turns argv into an options record or an exit status. The arguments are first walked by hand, to
 * drop or refuse the forms the parser would treat differently, and only the kept ones go to CLI11,
 * which writes into the variables bound to its options. The endpoint and the idle timeout are held
 * as text and moved into the record once the parse has succeeded.
 */
#include "kestrum-daemon/server/command_line.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kestrum-daemon/server/version.hpp"

namespace kestrum_daemon::server {

std::optional<std::uint64_t> parse_idle_timeout(std::string_view text) {
  // Only one sign is taken off: "+60" gives 60, while "+" and "++60" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // A number past 64 bits is reported as out of range instead of wrapping, so it gives none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kestrum-daemon";
  CLI::App app("Background daemon for the kestrum compiler cache", program);
  app.failure_message(CLI::FailureMessage::help);
  app.set_version_flag("-V,--version", fmt::format("{} {}", program, kDaemonVersion));

  Args args;
  std::string endpoint, idle_timeout = "3600";
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->default_str("info");
  app.add_flag("--foreground", args.foreground, "Run in foreground (don't daemonize)")
      ->disable_flag_override();
  app.add_option("--endpoint", endpoint, "IPC endpoint (default: platform-specific)")
      ->type_name("ENDPOINT");
  app.add_option("--idle-timeout", idle_timeout,
                 "Idle timeout in seconds (0 = no timeout). Default: 3600")
      ->type_name("IDLE_TIMEOUT")
      ->default_str("3600")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // An empty string tells CLI11 that the value is accepted.
            return parse_idle_timeout(v) ? "" : "not an unsigned decimal number of 64 bits";
          },
          "", "UINT64"));
  app.add_flag("--no-depgraph-cache", args.no_depgraph_cache,
               "Disable loading/saving the dependency graph from/to disk")
      ->disable_flag_override();

  // "--log-level=" (an empty value) means the default; the parser would refuse it. A flag takes
  // no value, not even an empty one, which the parser would let through as the flag itself.
  std::vector<const char*> kept;
  bool empty_log_level = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The argument is dropped but remembered, so the default wins even when another --log-level
    // gave a value.
    if (i > 0 && arg == "--log-level=") {
      empty_log_level = true;
      continue;
    }
    // Offered once, and taken by older scripts: say why it goes rather than only that it does.
    if (i > 0 && (arg == "--config" || arg.starts_with("--config="))) {
      std::fputs("--config: there is no configuration file; the daemon's settings are its "
                 "options (see --help)\n",
                 stderr);
      return ExitWith{2};
    }
    // For "--foreground=", 13 characters long, substr(2, 10) gives the bare name "foreground".
    if (i > 0 && (arg == "--foreground=" || arg == "--no-depgraph-cache=")) {
      (void)app.exit(
          CLI::ArgumentMismatch::FlagOverride(std::string(arg.substr(2, arg.size() - 3))));
      return ExitWith{2};
    }
    kept.push_back(argv[i]);
  }
  try {
    app.parse(static_cast<int>(kept.size()), kept.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for help and version, with status 0; every other status becomes 2.
    const int status = app.exit(e);
    return ExitWith{status == 0 ? 0 : 2};
  }
  if (app.count("--endpoint") != 0) args.endpoint = endpoint;
  // Cannot be empty here: the initial text "3600" parses, and the validator has refused any text
  // that does not.
  args.idle_timeout = *parse_idle_timeout(idle_timeout);
  if (empty_log_level || args.log_level.empty()) args.log_level = "info";
  return args;
}

} // namespace kestrum_daemon::server
