/*
 * Keeps the daemon's own depfile directory usable, and recognises and reports runs that it
 * spoiled. A directory that cannot be made is reported through the shared warning function, whose
 * time of last warning lives in the server state, so all callers share one limit.
 */
#include "kestrum-daemon/pipeline/run_additions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "kestrum-daemon/server/server_state.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::pipeline {
namespace {

constexpr std::string_view kTarget = "kestrum_daemon::pipeline";
constexpr std::uint64_t kWarnEverySecs = 60;

} // namespace

bool ensure_depfile_dir(server::ServerState& state) {
  const std::string& dir = state.instance_depfile_dir.path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return true;
  warn_addition_failed(state, fmt::format("making {}: {}", dir,
                                          platform::IoError::from_errno(ec.value()).message()));
  return false;
}

bool failed_on_addition(const server::ServerState& state, std::string_view stderr_text) {
  const std::string& dir = state.instance_depfile_dir.path();
  // An empty path would be found in every text, so it is ruled out first.
  return !dir.empty() && stderr_text.find(dir) != std::string_view::npos;
}

void warn_addition_failed(server::ServerState& state, std::string_view detail) {
  const std::uint64_t now = server::now_secs();
  std::uint64_t last = state.addition_warned_secs.load(std::memory_order_relaxed);
  // Zero means no warning yet. After one at 1000, calls before 1060 stay silent.
  if (last != 0 && now < last + kWarnEverySecs) return;
  // Of several threads that read the same old time, one swaps it and logs.
  if (!state.addition_warned_secs.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  platform::log::warn(kTarget,
                      fmt::format("could not make a file the daemon adds to a run ({}): running "
                                  "such lines as given, uncached",
                                  detail));
}

} // namespace kestrum_daemon::pipeline
