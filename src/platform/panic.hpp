// Broken internal invariants. KESTRUM_INVARIANT throws `Panic`, which only task boundaries catch
// (connection task, timed task, blocking job, plain thread): there the process-wide crash hook
// writes its report and only that task ends. Thread-safe: the hook is set once at start-up.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace platform {

class Panic : public std::exception {
public:
  Panic(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

private:
  std::string message_;
  std::source_location location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// Called at a task boundary with the caught panic; set once by the daemon's crash module.
using CrashHook = void (*)(const Panic&) noexcept;
void set_crash_hook(CrashHook hook) noexcept;
CrashHook crash_hook() noexcept;

// Reports a caught panic through the crash hook (or to standard error when none is set).
void report_panic(const Panic& p) noexcept;

} // namespace platform

#define KESTRUM_INVARIANT(cond, text)                                                              \
  do {                                                                                             \
    if (!(cond)) [[unlikely]]                                                                      \
      ::platform::panic((text));                                                                   \
  } while (false)
