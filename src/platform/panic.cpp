/*
 * Throws panics and, once one is caught, passes it to the installed hook or prints it to standard
 * error.
 */
#include "platform/panic.hpp"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {
std::atomic<CrashHook> g_hook{nullptr};
}

void panic(std::string message, std::source_location location) {
  throw Panic(std::move(message), location);
}

void set_crash_hook(CrashHook hook) noexcept {
  // Pairs with the acquire load in `crash_hook`: a thread that sees the hook also sees everything
  // written before it was set.
  g_hook.store(hook, std::memory_order_release);
}

CrashHook crash_hook() noexcept {
  return g_hook.load(std::memory_order_acquire);
}

void report_panic(const Panic& p) noexcept {
  if (auto hook = crash_hook()) {
    hook(p);
    return;
  }
  std::fprintf(stderr, "panic at %s:%u: %s\n", p.location().file_name(),
               static_cast<unsigned>(p.location().line()), p.message().c_str());
}

} // namespace platform
