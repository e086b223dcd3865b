// kestrum-daemon: the status report, or with --foreground the daemon itself, whose tool
// requests the pipeline's handler answers.
#include <csignal>
#include <cstdio>
#include <memory>
#include <variant>

#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-daemon/server/command_line.hpp"
#include "kestrum-daemon/server/daemon_main.hpp"
#include "kestrum-daemon/server/status_mode.hpp"
#include "kestrum-ipc/endpoint.hpp"

int main(int argc, char** argv) {
  // Before anything else, in both modes: a write to a peer that has gone (a status probe of a
  // daemon that is closing) must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kestrum_daemon::server::ParseOutcome parsed =
      kestrum_daemon::server::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<kestrum_daemon::server::ExitWith>(&parsed)) return exit->status;
  const auto& args = std::get<kestrum_daemon::server::Args>(parsed);
  if (!args.foreground)
    return kestrum_daemon::server::run_status_mode(
        args.endpoint.value_or(kestrum_ipc::default_endpoint()), stdout);
  kestrum_daemon::server::run_daemon(args,
                                     std::make_shared<kestrum_daemon::pipeline::PipelineToolHandler>());
}
