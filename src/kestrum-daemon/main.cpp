// kestrum-daemon: the status report, or with --foreground the daemon itself.
#include <csignal>
#include <cstdio>
#include <variant>

#include "kestrum-daemon/command_line.hpp"
#include "kestrum-daemon/daemon_main.hpp"
#include "kestrum-daemon/status_mode.hpp"
#include "kestrum-ipc/endpoint.hpp"

int main(int argc, char** argv) {
  // Before anything else, in both modes: a write to a peer that has gone (a status probe of a
  // daemon that is closing) must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kestrum_daemon::ParseOutcome parsed = kestrum_daemon::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<kestrum_daemon::ExitWith>(&parsed)) return exit->status;
  const auto& args = std::get<kestrum_daemon::Args>(parsed);
  if (!args.foreground)
    return kestrum_daemon::run_status_mode(args.endpoint.value_or(kestrum_ipc::default_endpoint()),
                                           stdout);
  kestrum_daemon::run_daemon(args);
}
