#include "kestrum-launch/liveness.hpp"

#include "kestrum-launch/small_file.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrum_launch {

namespace {

constexpr std::chrono::milliseconds kDefaultInterval{3000};

// The fields of /proc/PID/stat after the command name: state, parent, group.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  // The process may end while its entry is read: then it has no state.
  const auto read = read_small_file("/proc/" + std::to_string(pid) + "/stat", 1u << 16);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The command name is in parentheses and may hold any byte, ")" too: the last one ends it.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat st;
  st.state = text[close + 2];
  const char* p = text.c_str() + close + 3;
  char* end = nullptr;
  st.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
  st.pgrp = static_cast<pid_t>(std::strtol(end, &end, 10));
  return st;
}

std::string exe_of(pid_t pid) {
  std::string buf(4096, '\0');
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name = e->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

bool runs(char state) {
  return state != 'Z' && state != 'X' && state != 'x';
}

// Whether a process of one of the groups the daemon started still runs. The daemon's own forks
// (its keeper of tool groups runs the daemon's program, never a tool) are not tools.
bool a_tool_runs(pid_t daemon, const std::string& daemon_exe) {
  const std::vector<pid_t> pids = all_processes();
  std::set<pid_t> groups;
  std::vector<std::pair<pid_t, ProcStat>> stats;
  for (const pid_t pid : pids) {
    const auto st = proc_stat(pid);
    if (!st) continue;
    stats.emplace_back(pid, *st);
    if (st->ppid == daemon && st->pgrp == pid && exe_of(pid) != daemon_exe) groups.insert(pid);
  }
  return std::ranges::any_of(stats, [&](const auto& entry) {
    return groups.contains(entry.second.pgrp) && runs(entry.second.state);
  });
}

} // namespace

std::chrono::milliseconds check_interval() {
  const char* text = std::getenv("KESTRUM_LAUNCH_CHECK_MS");
  if (!text || !*text) return kDefaultInterval;
  long ms = 0;
  const std::string_view v = text;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultInterval;
  return std::chrono::milliseconds(std::clamp(ms, 10L, 60000L));
}

bool is_running(pid_t pid) {
  const auto st = proc_stat(pid);
  return st && runs(st->state);
}

bool is_stopped(pid_t pid) {
  const auto st = proc_stat(pid);
  return st && (st->state == 'T' || st->state == 't');
}

std::optional<std::string> not_serving(pid_t peer, const std::string& endpoint) {
  if (is_stopped(peer)) return "is stopped";
  if (answers_ping(endpoint, kPingLimit)) return std::nullopt;
  // Stopped while the Ping waited: that is the reason a user acts on.
  if (is_stopped(peer)) return "is stopped";
  return "does not answer a ping within " + std::to_string(kPingLimit.count() / 1000) + " s";
}

Watch daemon_watch(const std::string& endpoint) {
  return Watch{
      check_interval(), [endpoint](pid_t peer, Watch::Moment moment) -> std::optional<std::string> {
        if (moment == Watch::Moment::Connected)
          return is_stopped(peer) ? std::optional<std::string>("is stopped") : std::nullopt;
        return not_serving(peer, endpoint);
      }};
}

void wait_tools_ended(pid_t daemon, std::chrono::milliseconds limit) {
  const std::string exe = exe_of(daemon);
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(2);
  while (a_tool_runs(daemon, exe) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

} // namespace kestrum_launch
