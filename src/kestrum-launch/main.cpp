// kestrum-launch TOOL ARGS...: what a build puts in front of its compile, link and archive lines
// (CC="kestrum-launch gcc", RUSTC_WRAPPER=kestrum-launch, a CMake compiler launcher), or, started
// through a link named after a tool (gcc -> kestrum-launch, first on PATH), that tool's line. See
// launch.hpp for what it does with a line.
#include <climits>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-launch/archive_guard.hpp"
#include "kestrum-launch/colour.hpp"
#include "kestrum-launch/daemon_socket.hpp"
#include "kestrum-launch/daemon_start.hpp"
#include "kestrum-launch/launch.hpp"
#include "kestrum-launch/liveness.hpp"
#include "kestrum-launch/notes.hpp"
#include "kestrum-launch/response_words.hpp"
#include "kestrum-launch/stdin_reads.hpp"
#include "kestrum-launch/tool_search.hpp"

extern char** environ;

namespace {

using namespace kestrum_launch;

// How long a daemon that ended a connection without its reply is given to be gone.
constexpr int kDaemonEndLimitMs = 5000;
// How long the tools a stopped daemon started are given to end before the line runs here.
constexpr std::chrono::seconds kStoppedToolsLimit{30};

constexpr std::string_view kUsage = "usage: kestrum-launch TOOL [ARGUMENT...]\n";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string help_text() {
  std::string text(kUsage);
  text +=
      "\n"
      "Runs a compile, link or archive line through the kestrum daemon: a line run before\n"
      "with the same inputs is answered from its cache, any other is run by the daemon and\n"
      "kept. When no daemon answers, one is started (the kestrum-daemon beside this\n"
      "program, else the first on PATH; its output goes to ~/.kestrum/logs/daemon.log).\n"
      "When the daemon cannot answer (not startable, stopping, killed, stopped), the line\n"
      "runs here as the build would run it, after one line on standard error.\n"
      "\n"
      "  make CC=\"kestrum-launch gcc\" CXX=\"kestrum-launch g++\" AR=\"kestrum-launch ar rc\"\n"
      "  RUSTC_WRAPPER=kestrum-launch cargo build\n"
      "\n"
      "Started through a link named after a tool (gcc, cc, g++, clang...) placed first on\n"
      "PATH, it runs the next tool of that name along PATH that is not itself.\n"
      "\n"
      "The daemon listens at " +
      default_endpoint() +
      " (`kestrum-daemon --foreground` starts one by hand).\n"
      "  KESTRUM_NO_DAEMON_START=1    never start a daemon\n"
      "  KESTRUM_LAUNCH_START_MS=N    wait N ms for a daemon started (default 10000)\n"
      "  KESTRUM_LAUNCH_CHECK_MS=N    check a daemon every N ms while a reply is awaited\n"
      "                               (default 3000)\n"
      "\n"
      "Options, in place of TOOL:\n"
      "  -h, --help     print this text\n"
      "  -V, --version  print the version\n";
  return text;
}

std::optional<std::string> working_directory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The colour options for the line: only worth a look when standard error is a terminal.
std::vector<std::string> colour_for(const std::string& tool, const std::string& found,
                                    const std::vector<std::string>& args) {
  const Terminal terminal = this_terminal();
  if (!terminal.stderr_is_terminal) return {};
  char resolved[PATH_MAX];
  const bool known = ::realpath(found.c_str(), resolved) != nullptr;
  const ColourRule rule =
      colour_rule(tool, known ? std::optional<std::string_view>(resolved) : std::nullopt);
  return colour_options(rule, args, terminal);
}

// The name this program was started under, when it is not its own: the tool it stands for.
std::optional<std::string> masquerade_name(const char* argv0) {
  if (!argv0) return std::nullopt;
  std::string_view name = argv0;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.empty() || name == "kestrum-launch") return std::nullopt;
  return std::string(name);
}

// Whether `path` is the file `self` (after every link).
bool same_file(const std::string& path, const char* self) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && std::string_view(resolved) == self;
}

int run_here(const std::vector<std::string>& command, const std::string& note) {
  write_all(2, note);
  const ToolProblem problem = become_tool(command);
  write_all(2, problem.message);
  return problem.exit_code;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command;
  char self[PATH_MAX];
  const bool self_known = ::realpath("/proc/self/exe", self) != nullptr;
  if (const std::optional<std::string> tool = masquerade_name(argc > 0 ? argv[0] : nullptr)) {
    // Through a link named after the tool: the tool of that name further along PATH, never this
    // program again (the daemon would find the link first and start the launcher in a loop).
    if (!self_known) {
      write_all(2, "kestrum-launch: cannot tell which file this program is; " + *tool +
                       " is not run\n");
      return kLaunchFailure;
    }
    const auto real = find_tool_other_than(*tool, self);
    if (!real) {
      write_all(2, real.error().message);
      return real.error().exit_code;
    }
    command.push_back(*real);
    command.insert(command.end(), argv + 1, argv + argc);
  } else {
    if (argc < 2) {
      write_all(2, kUsage);
      return kLaunchFailure;
    }
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") {
      write_all(1, help_text());
      return 0;
    }
    if (first == "--version" || first == "-V") {
      write_all(1, "kestrum-launch " KESTRUM_VERSION "\n");
      return 0;
    }
    if (first.starts_with("-")) {
      write_all(2, "kestrum-launch: unknown option " + std::string(first) + "\n" +
                       std::string(kUsage));
      return kLaunchFailure;
    }
    command.assign(argv + 1, argv + argc);
  }
  auto found = find_tool(command.front());
  // "kestrum-launch kestrum-launch gcc" (a build that puts the launcher in front of its tools
  // twice) is "kestrum-launch gcc".
  while (found && self_known && command.size() > 1 && !masquerade_name(command.front().c_str()) &&
         same_file(*found, self)) {
    command.erase(command.begin());
    found = find_tool(command.front());
  }
  // "kestrum-launch gcc" with a link of that name to this program first on PATH: the gcc it
  // stands for, at once, not this program once more.
  if (found && self_known && command.front().find('/') == std::string::npos) {
    char resolved[PATH_MAX];
    if (::realpath(found->c_str(), resolved) && std::string_view(resolved) == self) {
      found = find_tool_other_than(command.front(), self);
      if (found) command.front() = *found;
    }
  }
  if (!found) {
    write_all(2, found.error().message);
    return found.error().exit_code;
  }
  const std::optional<std::string> cwd = working_directory();
  if (!cwd)
    return run_here(command, "kestrum-launch: the working directory cannot be read; running " +
                                 command.front() + " without the cache\n");

  // A name with "/" is sent joined to the working directory as written: the daemon's paths are
  // normalised, and "./gcc" would otherwise come to it as "gcc", a name to look up along PATH.
  std::string tool = command.front();
  if (tool.find('/') != std::string::npos && !tool.starts_with('/')) tool = *cwd + "/" + tool;
  wire::ToolLine line{tool, {command.begin() + 1, command.end()},   *cwd,
                      {},   static_cast<std::uint32_t>(::getpid()), {}};
  for (char** e = environ; *e; ++e) line.env.emplace_back(*e);
  line.response_words = response_words(line.args);
  // The daemon runs a line without this process's standard input.
  if (reads_stdin(command.front(), line.args, line.response_words)) return run_here(command, "");
  const std::vector<std::string> colour = colour_for(line.tool, *found, line.args);
  std::optional<ArchiveGuard> archive;
  if (auto changed = changed_archive(line.tool, line.args)) archive.emplace(std::move(*changed));
  Decision decision = ask_daemon(line, colour, default_endpoint());
  if (auto* here = std::get_if<RunHere>(&decision)) {
    // A stopped daemon's tools run on: the line's own would write its outputs while the run
    // here writes them.
    if (here->why == RunHere::Why::Stalled && is_stopped(here->cut_by))
      wait_tools_ended(here->cut_by, kStoppedToolsLimit);
    if (archive) {
      // The daemon's run must not rename its archive in after the old one is back.
      if (here->why == RunHere::Why::Cut) wait_gone(here->cut_by, kDaemonEndLimitMs);
      archive->restore();
    }
    const bool absent = here->why == RunHere::Why::Absent || here->why == RunHere::Why::Stalled;
    return run_here(command, absent && !absent_note_due(*cwd) ? std::string() : here->note);
  }
  if (archive) archive->keep();
  const Playback& reply = std::get<Playback>(decision);
  write_all(1, reply.out);
  write_all(2, reply.err);
  return reply.exit_code;
}
