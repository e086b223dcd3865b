// Whether a process the test started (or one its tools started) still runs. Any thread.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kestrum_testing {

// Whether `pid` runs: a zombie nobody has reaped yet has ended.
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

} // namespace kestrum_testing
