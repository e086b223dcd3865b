/*
 * Sends one tool line to the daemon and turns what comes back into a Decision: a Playback to write
 * out, or a RunHere whose note says why the cache was not used. The request frame is built once
 * per call and sent a second time when a daemon first had to be brought up. A failed tool result
 * can start the whole exchange over with fewer added options.
 */
#include "kestrum-launch/launch.hpp"

#include "kestrum-launch/daemon_socket.hpp"
#include "kestrum-launch/daemon_start.hpp"
#include "kestrum-launch/liveness.hpp"

namespace kestrum_launch {

namespace {

using wire::Reply;

// The end of every note: the line runs anyway.
std::string runs_here(const wire::ToolLine& line) {
  return "; running " + line.tool + " without the cache\n";
}

RunHere unreached(const wire::ToolLine& line, const std::string& endpoint,
                  const ExchangeFailure& failure, const std::optional<StartFailure>& start) {
  std::string note =
      "kestrum-launch: the daemon was not reached at " + endpoint + " (" + failure.reason + ")";
  // With starting switched off (Kind::Off) no branch matches, and the note gives just the
  // connection failure.
  if (start && start->kind == StartFailure::Kind::CannotStart)
    note += " and could not be started (" + start->reason + ")";
  else if (start && start->kind == StartFailure::Kind::NotUp)
    note += "; the daemon started for it " + start->reason;
  else if (start && start->kind == StartFailure::Kind::Stopping)
    note += "; " + start->reason;
  return RunHere{note + runs_here(line), 0, RunHere::Why::Absent};
}

RunHere not_answered(const wire::ToolLine& line, const std::string& endpoint,
                     const ExchangeFailure& failure) {
  // The peer's pid goes along in both results because main may wait for that process, or for its
  // tools, before the line runs here.
  if (failure.kind == ExchangeFailure::Kind::Stalled)
    return RunHere{"kestrum-launch: the daemon at " + endpoint + " (pid " +
                       std::to_string(failure.peer) + ") " + failure.reason + runs_here(line),
                   failure.peer, RunHere::Why::Stalled};
  return RunHere{"kestrum-launch: the daemon at " + endpoint + " gave no reply (" + failure.reason +
                     ")" + runs_here(line),
                 failure.peer, RunHere::Why::Cut};
}

// The options of `extra` a failed run did not name in its messages: the ones to send again when
// it named any (a gcc before 10 refuses "-fdiagnostics-urls=always" as unrecognized).
std::vector<std::string> not_refused(const std::vector<std::string>& extra, const Playback& p) {
  std::vector<std::string> kept;
  if (p.exit_code == 0) return extra;
  for (const std::string& option : extra)
    if (p.err.find(option) == std::string::npos) kept.push_back(option);
  return kept;
}

} // namespace

Decision ask_daemon(const wire::ToolLine& line, const std::vector<std::string>& extra,
                    const std::string& endpoint) {
  std::optional<std::string> frame;
  if (extra.empty()) {
    frame = wire::request_frame(line);
  } else {
    // The options go into a copy, so that a repeated ask starts from the line without them.
    wire::ToolLine sent = line;
    sent.args.insert(sent.args.begin(), extra.begin(), extra.end());
    frame = wire::request_frame(sent);
  }
  if (!frame) return RunHere{};
  const Watch watch = daemon_watch(endpoint);
  auto got = round_trip(endpoint, *frame, &watch);
  // No daemon there: one is started, and asked once it answers.
  if (!got && got.error().kind == ExchangeFailure::Kind::NotReached) {
    const std::optional<StartFailure> start = bring_up_daemon(endpoint);
    if (start) return unreached(line, endpoint, got.error(), start);
    got = round_trip(endpoint, *frame, &watch);
  }
  // A miss here comes after bring_up_daemon saw the endpoint accept connections, so there is no
  // start failure to report.
  if (!got && got.error().kind == ExchangeFailure::Kind::NotReached)
    return unreached(line, endpoint, got.error(), std::nullopt);
  if (!got) return not_answered(line, endpoint, got.error());
  const std::optional<Reply> reply = wire::decode_reply(got->version, got->payload);
  const std::string at = "kestrum-launch: the daemon at " + endpoint;
  if (!reply) return RunHere{at + " sent a reply this launcher cannot read" + runs_here(line)};
  switch (reply->kind) {
  case Reply::Kind::ToolResult: {
    Playback p{process_exit_code(reply->exit_code), std::move(reply->out), std::move(reply->err)};
    if (reply->warning) p.err += "kestrum-launch: warning: " + *reply->warning + "\n";
    // The recursion ends because each round must drop at least one option: with two added and one
    // named in the messages, 1 < 2 asks again with one; if that is named too, the next round adds
    // none, and 0 < 0 returns the result as it is. The output of a run that is asked again is
    // discarded.
    if (std::vector<std::string> kept = not_refused(extra, p); kept.size() < extra.size())
      return ask_daemon(line, kept, endpoint);
    return p;
  }
  case Reply::Kind::ShuttingDown:
    return RunHere{at + " is stopping" + runs_here(line)};
  case Reply::Kind::Error:
    return RunHere{at + " could not run this line (" + reply->message + ")" + runs_here(line)};
  case Reply::Kind::Pong:
  case Reply::Kind::Other:
    break;
  }
  return RunHere{at + " sent " + reply->message + " instead of a result" + runs_here(line)};
}

int process_exit_code(std::int32_t tool_exit_code) {
  // An exit status keeps just its low 8 bits, so 256 passed on unchanged would read as 0, a
  // success.
  if (tool_exit_code >= 0 && tool_exit_code <= 255) return tool_exit_code;
  return 255;
}

} // namespace kestrum_launch
