/*
 * Describes a tool run as a ProcessSpec and carries it out, either on the calling thread or on the
 * blocking pool. The spec builders fill in the program, arguments, directory, environment and
 * expected outputs, and for_peer can add the client's umask. The awaitable functions move
 * everything they were given into a closure and run the matching blocking function from it. The
 * overloads with a response file add its one argument and then continue as an ordinary run.
 */
#include "kestrum-daemon/toolchain/tool_process.hpp"

#include "platform/blocking_pool.hpp"
#include "platform/panic.hpp"

namespace kestrum_daemon::toolchain {

platform::ProcessSpec tool_spec(std::string program, std::vector<std::string> args, std::string cwd,
                                const ClientEnv& env) {
  platform::ProcessSpec spec;
  // Has to come before `args` is moved into the spec below, or there would be no arguments left to
  // search.
  spec.outputs = named_outputs(args);
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.env = env;
  return spec;
}

std::vector<std::string> named_outputs(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    for (std::string_view option : {"-o", "--output", "-MF"}) {
      if (!a.starts_with(option)) continue;
      std::string_view value = a.substr(option.size());
      // For "--output=file" the value is "=file", and the "=" is removed. For "--output-dir" it is
      // "-dir", which belongs to a different option and is passed over.
      if (option == "--output") {
        if (!value.empty() && value.front() != '=') continue; // another long option
        if (!value.empty()) value.remove_prefix(1);
      }
      // The index is not moved on, so the value is itself examined as an argument next: "-o",
      // "-MF", "x" gives both "-MF" and "x". The extra name is harmless, as the result may list
      // too much.
      if (value.empty() && i + 1 < args.size()) value = args[i + 1];
      if (!value.empty()) out.emplace_back(value);
      break;
    }
  }
  return out;
}

platform::ProcessSpec named_tool_spec(std::string written, std::optional<std::string> found,
                                      std::vector<std::string> args, std::string cwd,
                                      const ClientEnv& env) {
  platform::ProcessSpec spec = tool_spec(std::move(written), std::move(args), std::move(cwd), env);
  // When both names are the same, argv0 stays unset.
  if (found && *found != spec.program) {
    // The written name must be moved out before `program` is overwritten with the resolved file.
    spec.argv0 = std::move(spec.program);
    spec.program = std::move(*found);
  }
  return spec;
}

platform::ProcessSpec for_peer(platform::ProcessSpec spec, const kestrum_protocol::Peer& peer) {
  if (peer.umask) spec.umask = static_cast<mode_t>(*peer.umask);
  return spec;
}

int tool_exit_code(const platform::ProcessOutput& out, ToolKind kind) {
  if (!out.killed_by_signal()) return out.exit_code;
  return kind == ToolKind::Compiler ? -1 : 1;
}

std::expected<ToolRun, platform::IoError> run_tool_here(const platform::ProcessSpec& spec,
                                                        ToolKind kind) {
  auto out = platform::run_process(spec, platform::ExitGrace{});
  // Only a run that could not be carried out is an error. A tool that exits with a non-zero status
  // is an ordinary result, and the caller has to look at exit_code.
  if (!out) return std::unexpected(out.error());
  return ToolRun{tool_exit_code(*out, kind), std::move(out->stdout_bytes),
                 std::move(out->stderr_bytes)};
}

// The spec is taken by value and moved into the closure, so the run does not depend on the
// caller's copy while the coroutine is suspended.
asio::awaitable<std::expected<ToolRun, platform::IoError>> run_tool(platform::ProcessSpec spec,
                                                                    ToolKind kind) {
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  auto run = [spec = std::move(spec), kind] { return run_tool_here(spec, kind); };
  auto out = co_await platform::run_blocking(std::move(run));
  co_return out;
}

std::expected<ToolRun, platform::IoError> run_tool_here(platform::ProcessSpec spec,
                                                        TempResponseFile args, ToolKind kind) {
  // Checked because the tool is meant to get the response file's argument alone; anything already
  // in `args` would be passed in front of it.
  KESTRUM_INVARIANT(spec.args.empty(), "a run given a response file takes no other arguments");
  spec.args.push_back(args.at_arg());
  return run_tool_here(spec, kind); // `args` removes the file on return
}

asio::awaitable<std::expected<ToolRun, platform::IoError>>
run_tool(platform::ProcessSpec spec, TempResponseFile args, ToolKind kind) {
  // The closure owns the response file, which therefore exists until the pool has run the tool. It
  // is mutable because it moves its captures on, so it can be called only once.
  auto run = [spec = std::move(spec), args = std::move(args), kind]() mutable {
    return run_tool_here(std::move(spec), std::move(args), kind);
  };
  auto out = co_await platform::run_blocking(std::move(run));
  co_return out;
}

} // namespace kestrum_daemon::toolchain
