#include "kestrum-launch/launch.hpp"

#include "kestrum-launch/daemon_socket.hpp"

namespace kestrum_launch {

namespace {

using wire::Reply;

// The end of every note: the line runs anyway, and how to bring the daemon back when it is not
// there to answer.
std::string runs_here(const wire::ToolLine& line) {
  return "; running " + line.tool + " without the cache\n";
}
std::string runs_here_start(const wire::ToolLine& line) {
  return "; running " + line.tool +
         " without the cache (start the daemon with `kestrum-daemon --foreground`)\n";
}

RunHere unreached(const wire::ToolLine& line, const std::string& endpoint,
                  const ExchangeFailure& failure) {
  if (failure.kind == ExchangeFailure::Kind::NotReached)
    return {"kestrum-launch: the daemon was not reached at " + endpoint + " (" + failure.reason +
            ")" + runs_here_start(line)};
  return {"kestrum-launch: the daemon at " + endpoint + " gave no reply (" + failure.reason + ")" +
              runs_here_start(line),
          failure.peer};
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
    wire::ToolLine sent = line;
    sent.args.insert(sent.args.begin(), extra.begin(), extra.end());
    frame = wire::request_frame(sent);
  }
  if (!frame) return RunHere{};
  auto got = round_trip(endpoint, *frame);
  if (!got) return unreached(line, endpoint, got.error());
  const std::optional<Reply> reply = wire::decode_reply(got->version, got->payload);
  const std::string at = "kestrum-launch: the daemon at " + endpoint;
  if (!reply) return RunHere{at + " sent a reply this launcher cannot read" + runs_here(line)};
  switch (reply->kind) {
  case Reply::Kind::ToolResult: {
    Playback p{process_exit_code(reply->exit_code), std::move(reply->out), std::move(reply->err)};
    if (reply->warning) p.err += "kestrum-launch: warning: " + *reply->warning + "\n";
    if (std::vector<std::string> kept = not_refused(extra, p); kept.size() < extra.size())
      return ask_daemon(line, kept, endpoint);
    return p;
  }
  case Reply::Kind::ShuttingDown:
    return RunHere{at + " is stopping" + runs_here_start(line)};
  case Reply::Kind::Error:
    return RunHere{at + " could not run this line (" + reply->message + ")" + runs_here(line)};
  case Reply::Kind::Other:
    break;
  }
  return RunHere{at + " sent " + reply->message + " instead of a result" + runs_here(line)};
}

int process_exit_code(std::int32_t tool_exit_code) {
  if (tool_exit_code >= 0 && tool_exit_code <= 255) return tool_exit_code;
  return 255;
}

} // namespace kestrum_launch
