// A crash hook for tests that records every panic it is given, and a poll for conditions set by
// another thread. Test binaries only. The recorder may be called from any thread; one recorder
// at a time, since the crash hook is process-wide.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrum_testing {

struct ReportedPanic {
  std::string message;
  std::string file;
  unsigned line;
};

// Installs a recording crash hook for the lifetime of the object.
class PanicRecorder {
public:
  PanicRecorder();
  ~PanicRecorder();
  PanicRecorder(const PanicRecorder&) = delete;
  PanicRecorder& operator=(const PanicRecorder&) = delete;

  static std::vector<ReportedPanic> reports();
  static void clear();
};

// Polls `pred` until it holds or five seconds have passed; returns its last value.
template <typename Pred> bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace kestrum_testing
