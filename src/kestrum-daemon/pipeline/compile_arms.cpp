/*
 * Sends compile requests to the compile handler and journals them once the reply is known. The
 * request's part of the journal line is made first, because the request's strings are then moved
 * into the CompileRequest. The ephemeral arm wraps the same steps in a session that it starts and
 * ends itself. Links go straight to the link arm.
 */
#include "kestrum-daemon/pipeline/compile_arms.hpp"

#include "kestrum-daemon/pipeline/compile_handler.hpp"
#include "kestrum-daemon/pipeline/link_arm.hpp"
#include "kestrum-daemon/server/connection.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/jobserver_env.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;
namespace {

using kestrum_core::NormalizedPath;

// The request's part of its journal line, made before the request goes to its handler (none
// while the journal is off).
struct JournalFields {
  // Empty while the journal is off, which is what makes write_journal_line return at once.
  std::optional<std::string> request_part;
  std::optional<std::string> session_id;
  MonoClock::time_point start = MonoClock::now();
};

JournalFields fields_of(const ServerState& state, const NormalizedPath& tool,
                        const std::vector<std::string>& args, const NormalizedPath& cwd,
                        const ClientEnv& env, std::optional<std::string> session_id) {
  // The clock is read before the journal text is made, so the latency includes that work.
  JournalFields fields{std::nullopt, std::move(session_id), MonoClock::now()};
  if (state.journal.enabled())
    fields.request_part = server::journal_request_part(platform::utf8_lossy(tool.path()), args,
                                                       platform::utf8_lossy(cwd.path()), env);
  return fields;
}

void write_journal_line(ServerState& state, const JournalFields& fields, const Response& reply) {
  if (!fields.request_part) return;
  // A reply that journal_outcome has no answer for is journaled as "error" with exit code -1.
  const JournalOutcome judged = journal_outcome(reply).value_or(JournalOutcome{"error", -1});
  const auto latency = static_cast<server::JournalLatency>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - fields.start)
          .count());
  std::optional<std::string> session_journal;
  // An id that does not parse, a session that is gone or one without a journal path leaves
  // session_journal empty; the line is still logged.
  if (fields.session_id)
    if (auto id = kestrum_depgraph::SessionId::from_str(*fields.session_id))
      if (auto session = state.sessions.get(*id); session && session->journal_path)
        session_journal = session->journal_path->path();
  state.journal.log_line(
      server::journal_line(server::journal_timestamp(std::chrono::system_clock::now()),
                           judged.outcome, *fields.request_part, judged.exit_code,
                           fields.session_id, latency),
      session_journal ? std::optional<std::string_view>(*session_journal) : std::nullopt);
}

} // namespace

asio::awaitable<Response> PipelineToolHandler::compile(ServerState& state,
                                                       Request::Compile request) {
  // Must stand before fields_of and the moves, so that the journal and the compile see the same
  // environment.
  drop_jobserver_options(request.env);
  const JournalFields fields = fields_of(state, request.compiler, request.args, request.cwd,
                                         request.env, request.session_id);
  CompileRequest compile{std::move(request.session_id), std::move(request.args),
                         std::move(request.cwd),        std::move(request.compiler),
                         std::move(request.env),        request.peer};
  Response reply = co_await handle_compile(state, std::move(compile));
  write_journal_line(state, fields, reply);
  co_return reply;
}

asio::awaitable<Response>
PipelineToolHandler::compile_ephemeral(ServerState& state, Request::CompileEphemeral request) {
  drop_jobserver_options(request.env);
  // Made before the session starts: the latency covers the start, and the line carries no session
  // id.
  const JournalFields fields =
      fields_of(state, request.compiler, request.args, request.cwd, request.env, std::nullopt);
  Request::SessionStart start{request.client_pid, request.working_dir, std::nullopt, false,
                              std::nullopt};
  Response::SessionStarted started = co_await server::start_session(state, std::move(start));
  // Kept apart from the CompileRequest, which gets its own copy, because the id is needed again to
  // end the session.
  const std::string session_id = std::move(started.session_id);
  CompileRequest compile{session_id,
                         std::move(request.args),
                         std::move(request.cwd),
                         std::move(request.compiler),
                         std::move(request.env),
                         request.peer};
  Response reply = co_await handle_compile(state, std::move(compile));
  // The session can end before the journal line is written, since these fields name no session to
  // look up.
  if (auto id = kestrum_depgraph::SessionId::from_str(session_id)) state.sessions.end(*id);
  write_journal_line(state, fields, reply);
  co_return reply;
}

asio::awaitable<Response> PipelineToolHandler::link_ephemeral(ServerState& state,
                                                              Request::LinkEphemeral request) {
  co_return co_await link_ephemeral_arm(state, std::move(request));
}

} // namespace kestrum_daemon::pipeline
