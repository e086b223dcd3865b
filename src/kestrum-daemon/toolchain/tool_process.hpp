// Tool runs of the compile pipeline: a compiler started with the client's arguments, in the
// request's working directory, with the client's environment when it sent one, standard input
// empty and both output streams captured. The wait happens on the blocking pool, never on a
// runtime thread, and ends at most one second after the tool exited even when a background
// process it started keeps the pipes open.
// Thread-safety: any number of runs at once from any runtime thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-compiler/temp_response_file.hpp"
#include "kestrum-protocol/request.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using ClientEnv = std::optional<std::vector<std::pair<std::string, std::string>>>;

// A signal that ends a compiler gives -1, one that ends a linker or archiver gives 1.
enum class ToolKind { Compiler, Linker };

struct ToolRun {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Exactly the client's variables when it sent an environment (even an empty one), else none so
// that the child inherits the daemon's. The files the arguments name as outputs are the run's
// outputs (`ProcessSpec::outputs`): a run cut short leaves none of them half-written.
platform::ProcessSpec tool_spec(std::string program, std::vector<std::string> args, std::string cwd,
                                const ClientEnv& env);

// The files a command line names as its outputs, as written: the values of "-o" (also joined,
// "-ofile"), "--output" (also "--output=file") and "-MF" (also "-MFfile"). A name taken for an
// output by mistake costs nothing: only a file the cut run changed is removed.
std::vector<std::string> named_outputs(std::span<const std::string> args);

// The run of a tool the client named `written`: `found`, the file that name resolved to (the one
// whose identity the key holds), is started without a second lookup, and `written` is its
// argv[0], so that its messages read as a plain run's ("ar: ...", not "/usr/bin/ar: ..."). Without
// `found`, `written` is looked up along the child's PATH. Every compiler, linker and archiver
// run of a request goes through here.
platform::ProcessSpec named_tool_spec(std::string written, std::optional<std::string> found,
                                      std::vector<std::string> args, std::string cwd,
                                      const ClientEnv& env);

// `spec` run under the umask of the client that sent the request (when the daemon learnt it), so
// that every file the tool creates gets the mode the client's own run of it would give.
platform::ProcessSpec for_peer(platform::ProcessSpec spec, const kestrum_protocol::Peer& peer);

int tool_exit_code(const platform::ProcessOutput& out, ToolKind kind);

// Fails when the tool cannot be started or waited for.
// On the calling thread, for a caller already on the blocking pool.
std::expected<ToolRun, platform::IoError> run_tool_here(const platform::ProcessSpec& spec,
                                                        ToolKind kind);
// The same, waited for on the blocking pool.
asio::awaitable<std::expected<ToolRun, platform::IoError>> run_tool(platform::ProcessSpec spec,
                                                                    ToolKind kind);

using kestrum_compiler::response_file::TempResponseFile;

// A run handed its arguments in a response file: the file's "@" argument is the only one the
// tool gets (`spec.args` must be empty), and the file is removed once the run is over, whether
// the tool ran or not. The compile and link requests never use these: they pass the client's
// arguments as they are.
std::expected<ToolRun, platform::IoError> run_tool_here(platform::ProcessSpec spec,
                                                        TempResponseFile args, ToolKind kind);
asio::awaitable<std::expected<ToolRun, platform::IoError>>
run_tool(platform::ProcessSpec spec, TempResponseFile args, ToolKind kind);

} // namespace kestrum_daemon::toolchain
