// The launcher's entry point: what a Ninja rule prefix or a compiler and linker launcher calls.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrum-ipc/endpoint.hpp"
#include "launch.hpp"

// Gathers the arguments, environment and working directory, gets one Outcome from them by one of
// three routes, then replays its text on stdout and stderr and exits with its code.
extern char** environ;

namespace {

// A write may take only part of the buffer: if 4 of 10 bytes go out, the next call starts at
// offset 4. An interrupted call is retried; other errors end the loop.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).native();
  kestrum_launch::Outcome outcome;
  // Tested first, since cwd is not usable when current_path reports an error.
  if (ec) {
    outcome.err = "kestrum-launch: cannot read the working directory: " + ec.message() + "\n";
  } else if (!command.empty() && !kestrum_launch::request_can_carry(command, cwd, env)) {
    // An empty command never gets here; it goes to launch.
    outcome = kestrum_launch::become_tool(command);
  } else {
    outcome = kestrum_launch::launch(command, cwd, env, static_cast<unsigned>(::getpid()),
                                     kestrum_ipc::default_endpoint());
  }
  write_all(1, outcome.out);
  write_all(2, outcome.err);
  return outcome.exit_code;
}
