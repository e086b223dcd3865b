// Helpers shared by the runtime tests of this folder (test binaries only): waiting for a
// condition set by another thread, and a crash hook that records what it was given.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/panic.hpp"

namespace platform::testing {

// Polls `pred` until it holds or five seconds have passed; returns its last value.
template <typename Pred> bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct ReportedPanic {
  std::string message;
  std::string file;
  unsigned line;
};

// Installs a recording crash hook for the lifetime of the object.
class PanicRecorder {
public:
  PanicRecorder() {
    clear();
    set_crash_hook(&record);
  }
  ~PanicRecorder() { set_crash_hook(nullptr); }
  static std::vector<ReportedPanic> reports() {
    std::lock_guard lock(mu());
    return list();
  }
  static void clear() {
    std::lock_guard lock(mu());
    list().clear();
  }

private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<ReportedPanic>& list() {
    static std::vector<ReportedPanic> v;
    return v;
  }
  static void record(const Panic& p) noexcept {
    std::lock_guard lock(mu());
    list().push_back({p.message(), p.location().file_name(), p.location().line()});
  }
};

} // namespace platform::testing
