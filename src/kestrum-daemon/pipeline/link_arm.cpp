/*
 * Wraps the link handler so that a request leaves a journal line: the fields are copied, the
 * handler is awaited, its reply is classified and the line is logged before the reply is returned
 * unchanged.
 */
#include "kestrum-daemon/pipeline/link_arm.hpp"

#include "kestrum-daemon/pipeline/link_request.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_protocol::Response;

std::optional<JournalOutcome> journal_outcome(const Response& reply) {
  // The exit code is tested before `cached`, so a replayed result with exit code 2 gives {"error",
  // 2} and not a hit; with 0 and `cached` set, a link gives {"link_hit", 0}.
  auto by_exit = [](std::int32_t exit_code, bool cached, const char* hit, const char* miss) {
    if (exit_code != 0) return JournalOutcome{"error", exit_code};
    return JournalOutcome{cached ? hit : miss, 0};
  };
  if (const auto* r = reply.get_if<Response::CompileResult>())
    return by_exit(r->exit_code, r->cached, "hit", "miss");
  if (const auto* r = reply.get_if<Response::LinkResult>())
    return by_exit(r->exit_code, r->cached, "link_hit", "link_miss");
  if (reply.is<Response::Error>()) return JournalOutcome{"error", -1};
  return std::nullopt;
}

asio::awaitable<Response> link_ephemeral_arm(server::ServerState& state,
                                             kestrum_protocol::Request::LinkEphemeral request) {
  const auto started = std::chrono::steady_clock::now();
  // Copied before the handler takes `request` by move, since the journal line is built only after
  // it has finished.
  std::string tool = platform::utf8_lossy(request.tool.path());
  std::vector<std::string> args = request.args;
  std::string cwd = platform::utf8_lossy(request.cwd.path());
  kestrum_protocol::Env env = request.env;
  Response reply = co_await handle_link_ephemeral(state, std::move(request));
  // A reply with no outcome is passed on without a line.
  if (const auto outcome = journal_outcome(reply)) {
    // Spans the whole await, so time spent suspended counts too.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    state.journal.log(
        server::JournalEntry::make(std::move(tool), std::move(args), std::move(cwd), std::move(env),
                                   std::nullopt, outcome->outcome, outcome->exit_code,
                                   static_cast<server::JournalLatency>(elapsed.count())),
        std::nullopt);
  }
  co_return reply;
}

} // namespace kestrum_daemon::pipeline
