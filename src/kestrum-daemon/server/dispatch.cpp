// The arms of `dispatch_request`: one reply per request kind.

#include <fmt/format.h>

#include "kestrum-daemon/server/connection.hpp"
#include "kestrum-daemon/server/removed_folder.hpp"
#include "kestrum-daemon/server/tool_handler.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::server {

namespace {

using kestrum_depgraph::SessionId;

Response error_reply(std::string message) {
  return Response{Response::Error{std::move(message)}};
}

// SessionEnd and SessionStats: the id parsed, then the session removed or read.
template <typename Reply, typename Find>
Response session_reply(ServerState& state, const std::string& text, Find find) {
  const std::optional<SessionId> id = SessionId::from_str(text);
  if (!id) return error_reply(fmt::format("invalid session ID: {}", text));
  std::optional<kestrum_depgraph::Session> session = find(*id);
  if (!session) return error_reply(fmt::format("unknown session: {}", text));
  Reply reply;
  if constexpr (std::is_same_v<Reply, Response::SessionEnded>) {
    if (session->journal_path) state.journal.close_session(session->journal_path->path());
  }
  if (session->stats) reply.stats = session->stats->finalize(session->created);
  return Response{std::move(reply)};
}

asio::awaitable<Response> fingerprint_check(ServerState& state, Request::FingerprintCheck r) {
  if (auto refused = FingerprintManager::refuse_relative(r.root.path(), r.cache_file.path()))
    co_return error_reply(refused->message());
  co_await ensure_watched(state, r.root.path());
  FingerprintQuery query{r.cache_file.path(),     std::move(r.cache_type),    r.root.path(),
                         std::move(r.extensions), std::move(r.include_globs), std::move(r.exclude)};
  auto result = co_await platform::run_blocking(
      [&state, &query] { return state.fingerprint_manager.check(query); });
  if (!result) co_return error_reply(result.error().message());
  co_return Response{std::move(*result)};
}

// The acknowledgements of the three cache-file requests. A request the manager cannot serve
// (a relative cache file) is answered with its error; otherwise the answer is the ack.
template <typename Op> Response fingerprint_ack(Op op) {
  auto done = op();
  if (!done) return error_reply(done.error().message());
  return Response{Response::FingerprintAck{}};
}

// The requests that answer from what the cache keeps, or show it.
bool reads_the_cache(const Request& request) {
  return request.is<Request::Status>() || request.is<Request::Clear>() ||
         request.is<Request::Compile>() || request.is<Request::CompileEphemeral>() ||
         request.is<Request::LinkEphemeral>() || request.is<Request::ListRustArtifacts>();
}

} // namespace

asio::awaitable<Response::SessionStarted> start_session(ServerState& state,
                                                        Request::SessionStart r) {
  bump(state.stats.sessions_total);
  const NormalizedPath working_dir(r.working_dir.path());
  const SessionId id = state.sessions.create(r.client_pid, working_dir, std::move(r.log_file),
                                             r.track_stats ? kestrum_depgraph::TrackStats::Yes
                                                           : kestrum_depgraph::TrackStats::No,
                                             std::move(r.journal_path));
  co_await ensure_watched(state, working_dir.path());
  std::optional<kestrum_depgraph::Session> session = state.sessions.get(id);
  Response::SessionStarted reply{id.to_string(), session ? session->journal_path : std::nullopt};
  co_return reply;
}

asio::awaitable<Response> dispatch_request(ServerState& state, Request request) {
  if (request.is<Request::Ping>()) co_return Response{Response::Pong{}};
  // A folder removed before this request was sent is seen by it.
  if (reads_the_cache(request)) co_await forget_removed_cache_folder(state);
  if (request.is<Request::Status>()) {
    kestrum_protocol::DaemonStatus status = co_await status_figures(state);
    co_return Response{Response::Status{std::move(status)}};
  }
  // Lookup and Store never touch the artifact table: the key is not consulted, the artifact is
  // discarded.
  if (request.is<Request::Lookup>())
    co_return Response{Response::LookupResult{{kestrum_protocol::LookupOutcome::Miss{}}}};
  if (request.is<Request::Store>())
    co_return Response{Response::StoreResult{{kestrum_protocol::StoreOutcome::Stored{}}}};
  if (auto* r = request.get_if<Request::SessionStart>()) {
    Request::SessionStart start = std::move(*r);
    // Awaited into a local: GCC 12 ends a temporary awaited inside a larger expression too early.
    Response::SessionStarted started = co_await start_session(state, std::move(start));
    co_return Response{std::move(started)};
  }
  if (auto* r = request.get_if<Request::SessionEnd>())
    co_return session_reply<Response::SessionEnded>(
        state, r->session_id, [&](const SessionId& id) { return state.sessions.end(id); });
  if (auto* r = request.get_if<Request::SessionStats>())
    co_return session_reply<Response::SessionStatsResult>(
        state, r->session_id, [&](const SessionId& id) { return state.sessions.get(id); });
  if (request.is<Request::Clear>()) co_return co_await handle_clear(state);
  // A relative working directory would be taken from the daemon's own: the tool would read and
  // write somewhere the client never named.
  if (auto* r = request.get_if<Request::Compile>()) {
    if (auto bad = toolchain::check_working_dir(r->cwd.path())) co_return error_reply(*bad);
    Request::Compile compile = std::move(*r);
    co_return co_await state.tools->compile(state, std::move(compile));
  }
  if (auto* r = request.get_if<Request::CompileEphemeral>()) {
    if (auto bad = toolchain::check_working_dir(r->cwd.path())) co_return error_reply(*bad);
    Request::CompileEphemeral compile = std::move(*r);
    co_return co_await state.tools->compile_ephemeral(state, std::move(compile));
  }
  if (auto* r = request.get_if<Request::LinkEphemeral>()) {
    Request::LinkEphemeral link = std::move(*r);
    co_return co_await state.tools->link_ephemeral(state, std::move(link));
  }
  if (auto* r = request.get_if<Request::FingerprintCheck>()) {
    Request::FingerprintCheck check = std::move(*r);
    co_return co_await fingerprint_check(state, std::move(check));
  }
  if (auto* r = request.get_if<Request::FingerprintMarkSuccess>()) {
    const std::string file = r->cache_file.path();
    co_return fingerprint_ack([&] { return state.fingerprint_manager.mark_success(file); });
  }
  if (auto* r = request.get_if<Request::FingerprintMarkFailure>()) {
    const std::string file = r->cache_file.path();
    co_return fingerprint_ack([&] { return state.fingerprint_manager.mark_failure(file); });
  }
  if (auto* r = request.get_if<Request::FingerprintInvalidate>()) {
    const std::string file = r->cache_file.path();
    co_return fingerprint_ack([&] { return state.fingerprint_manager.invalidate(file); });
  }
  co_return list_rust_artifacts(state);
}

} // namespace kestrum_daemon::server
