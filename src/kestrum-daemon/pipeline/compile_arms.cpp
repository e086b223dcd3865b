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

// The request fields of a journal line, taken before the request goes to its handler.
struct JournalFields {
  std::string compiler;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<EnvList> env;
  std::optional<std::string> session_id;
  MonoClock::time_point start = MonoClock::now();
};

JournalFields fields_of(const NormalizedPath& tool, const std::vector<std::string>& args,
                        const NormalizedPath& cwd, const ClientEnv& env,
                        std::optional<std::string> session_id) {
  return {platform::utf8_lossy(tool.path()),
          args,
          platform::utf8_lossy(cwd.path()),
          env,
          std::move(session_id),
          MonoClock::now()};
}

void write_journal_line(ServerState& state, JournalFields fields, const Response& reply) {
  const JournalOutcome judged = journal_outcome(reply).value_or(JournalOutcome{"error", -1});
  const auto latency = static_cast<server::JournalLatency>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - fields.start)
          .count());
  std::optional<std::string> session_journal;
  if (fields.session_id)
    if (auto id = kestrum_depgraph::SessionId::from_str(*fields.session_id))
      if (auto session = state.sessions.get(*id); session && session->journal_path)
        session_journal = session->journal_path->path();
  const server::JournalEntry entry = server::JournalEntry::make(
      std::move(fields.compiler), std::move(fields.args), std::move(fields.cwd),
      std::move(fields.env), std::move(fields.session_id), judged.outcome, judged.exit_code,
      latency);
  state.journal.log(entry, session_journal ? std::optional<std::string_view>(*session_journal)
                                           : std::nullopt);
}

} // namespace

asio::awaitable<Response> PipelineToolHandler::compile(ServerState& state,
                                                       Request::Compile request) {
  drop_jobserver_options(request.env);
  JournalFields fields =
      fields_of(request.compiler, request.args, request.cwd, request.env, request.session_id);
  CompileRequest compile{std::move(request.session_id), std::move(request.args),
                         std::move(request.cwd), std::move(request.compiler),
                         std::move(request.env)};
  Response reply = co_await handle_compile(state, std::move(compile));
  write_journal_line(state, std::move(fields), reply);
  co_return reply;
}

asio::awaitable<Response>
PipelineToolHandler::compile_ephemeral(ServerState& state, Request::CompileEphemeral request) {
  drop_jobserver_options(request.env);
  JournalFields fields =
      fields_of(request.compiler, request.args, request.cwd, request.env, std::nullopt);
  Request::SessionStart start{request.client_pid, request.working_dir, std::nullopt, false,
                              std::nullopt};
  Response::SessionStarted started = co_await server::start_session(state, std::move(start));
  const std::string session_id = std::move(started.session_id);
  CompileRequest compile{session_id, std::move(request.args), std::move(request.cwd),
                         std::move(request.compiler), std::move(request.env)};
  Response reply = co_await handle_compile(state, std::move(compile));
  if (auto id = kestrum_depgraph::SessionId::from_str(session_id)) state.sessions.end(*id);
  write_journal_line(state, std::move(fields), reply);
  co_return reply;
}

asio::awaitable<Response> PipelineToolHandler::link_ephemeral(ServerState& state,
                                                              Request::LinkEphemeral request) {
  co_return co_await link_ephemeral_arm(state, std::move(request));
}

} // namespace kestrum_daemon::pipeline
