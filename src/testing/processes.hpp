// Whether a process the test started (or one its tools started) still runs, and what it is
// doing. Any thread.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kestrum_testing {

// The state letter of `pid` as the kernel shows it ('R' running, 'S' asleep in a wait it may be
// woken from, 'Z' ended and not reaped, ...); a space when there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : ' ';
}

// Whether `pid` runs: a zombie nobody has reaped yet has ended.
inline bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != ' ' && state != 'Z';
}

} // namespace kestrum_testing
