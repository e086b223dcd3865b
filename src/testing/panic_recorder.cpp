/*
 * Collects panics in one process-wide list behind one mutex. The constructor empties the list
 * before installing the hook, the hook appends to it, and the destructor unhooks but keeps the
 * list, so reports() still returns its copy afterwards.
 */
#include "testing/panic_recorder.hpp"

#include <mutex>

#include "platform/panic.hpp"

namespace kestrum_testing {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::vector<ReportedPanic>& list() {
  static std::vector<ReportedPanic> v;
  return v;
}

void record(const platform::Panic& p) noexcept {
  std::lock_guard lock(mu());
  list().push_back({p.message(), p.location().file_name(), p.location().line()});
}

} // namespace

PanicRecorder::PanicRecorder() {
  clear();
  platform::set_crash_hook(&record);
}

PanicRecorder::~PanicRecorder() {
  platform::set_crash_hook(nullptr);
}

std::vector<ReportedPanic> PanicRecorder::reports() {
  std::lock_guard lock(mu());
  return list();
}

void PanicRecorder::clear() {
  std::lock_guard lock(mu());
  list().clear();
}

} // namespace kestrum_testing
