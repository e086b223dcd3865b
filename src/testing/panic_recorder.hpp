// A crash hook for tests that records every panic it is given (and, through eventually.hpp, a
// poll for conditions set by another thread). Test binaries only. The recorder may be called from
// any thread; one recorder at a time, since the crash hook is process-wide.
#pragma once

#include <string>
#include <vector>

#include "testing/eventually.hpp"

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

} // namespace kestrum_testing
