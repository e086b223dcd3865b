/*
 * Starts the processes of a link request and turns their results into replies or log lines. A link
 * goes from `resolve_tool` to `run_link_tool`, which awaits the process and packs its status and
 * output into a `Response`. The deploy hook takes its command from the client's environment,
 * splits it with `deploy_words` and runs it with the linked output as last argument. A hook that
 * fails is logged and has no way to change the link's reply, since its coroutine returns nothing.
 */
#include "kestrum-daemon/toolchain/link_tool.hpp"

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/toolchain/compiler_identity.hpp"
#include "kestrum-daemon/toolchain/tool_process.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::toolchain {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::toolchain";

using Bytes = platform::SharedBytes;

// The length of the white-space character `text` starts with (UTF-8), 0 when it starts with
// none: the characters of Unicode's White_Space property.
std::size_t white_space_at(std::string_view text) {
  // `char` may be signed; without the cast a byte such as 0xc2 would be negative and match none of
  // the constants below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Requires a non-empty `text`; the loop in `deploy_words` calls this only while bytes remain.
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  // The one- and two-byte forms come first, so they are still recognised at the very end of the
  // text; from here on three bytes can be read.
  if (text.size() < 3) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3; // U+1680
  if (c == 0xe2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
    return 3;                                          // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3; // U+205F
  if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3; // U+3000
  return 0;
}

// Joins a relative path to the daemon's own working directory, and returns it unchanged when that
// directory cannot be read.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? path : kestrum_core::path_util::join(cwd.string(), path);
}

} // namespace

std::string resolve_tool(const std::string& tool, const std::string& cwd, const ClientEnv& env) {
  auto found = resolve_compiler_path(tool, cwd, env);
  return found ? found->path() : tool;
}

asio::awaitable<Response> run_link_tool(std::string tool, std::vector<std::string> args,
                                        std::string cwd, ClientEnv env,
                                        std::optional<std::string> name,
                                        kestrum_protocol::Peer peer) {
  // `tool` is passed without a move because the error message below still needs it.
  platform::ProcessSpec spec = for_peer(
      named_tool_spec(name.value_or(tool), tool, std::move(args), std::move(cwd), env), peer);
  auto ran = co_await platform::async_run_process(std::move(spec));
  if (!ran)
    co_return Response{
        Response::Error{fmt::format("failed to run {}: {}", tool, ran.error().message())}};
  Response::LinkResult result;
  // A signalled tool has no exit status of its own, so the client gets a plain failure.
  result.exit_code = ran->killed_by_signal() ? 1 : ran->exit_code;
  result.stdout_bytes = Bytes::copy_of(ran->stdout_bytes);
  result.stderr_bytes = Bytes::copy_of(ran->stderr_bytes);
  co_return Response{std::move(result)};
}

std::optional<std::string> client_deploy_cmd(const ClientEnv& env) {
  if (!env) return std::nullopt;
  for (const auto& [name, value] : *env)
    if (name == kDeployVariable) return value;
  return std::nullopt;
}

std::vector<std::string> deploy_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  while (!command.empty()) {
    // A length of 0 means an ordinary byte. Going on byte by byte keeps multi-byte characters
    // whole: the white-space matches start with an ASCII or lead byte, never a continuation byte,
    // so "é" (c3 a9) is copied in two steps and not split.
    if (const std::size_t space = white_space_at(command)) {
      // The exchange leaves `word` empty for the next one, and the emptiness test makes a run of
      // spaces act as one: "a  b" gives "a" and "b".
      if (!word.empty()) words.push_back(std::exchange(word, {}));
      command.remove_prefix(space);
    } else {
      word.push_back(command.front());
      command.remove_prefix(1);
    }
  }
  // The last word has no white space after it to push it inside the loop.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

asio::awaitable<void> run_post_link_deploy_hook(std::string command, std::string output,
                                                ClientEnv env) {
  std::vector<std::string> words = deploy_words(command);
  if (words.empty()) {
    platform::log::warn(kTarget, "KESTRUM_LINK_DEPLOY_CMD is empty — skipping deploy hook");
    co_return;
  }
  // Absolute, so that an output named like "-x" is never read as an option.
  output = absolute_path(output);
  // A copy, since the log lines after the run still need the name once `spec` has been moved away.
  const std::string program = words.front();
  platform::ProcessSpec spec;
  spec.program = program;
  // The early return above guarantees a first word, so `begin() + 1` is valid even for a command
  // of one word.
  spec.args.assign(words.begin() + 1, words.end());
  spec.args.push_back(output);
  if (auto parent = kestrum_core::path_util::parent(output)) spec.cwd = std::string(*parent);
  spec.env = std::move(env);
  KESTRUM_DEBUG(kTarget, "running post-link deploy hook", {"program", program}, {"output", output});
  auto ran = co_await platform::async_run_process(std::move(spec));
  if (!ran) {
    platform::log::warn(kTarget, "post-link deploy hook failed to start",
                        {{"program", program}, {"error", ran.error().message()}});
  } else if (ran->exit_code != 0) {
    // The hook may print any bytes, so its stderr is converted to valid UTF-8 before it is logged.
    platform::log::warn(kTarget, "post-link deploy hook exited non-zero",
                        {{"program", program},
                         {"exit_code", ran->exit_code},
                         {"stderr", platform::utf8_lossy(ran->stderr_bytes)}});
  } else {
    KESTRUM_DEBUG(kTarget, "post-link deploy hook succeeded", {"program", program});
  }
}

} // namespace kestrum_daemon::toolchain
