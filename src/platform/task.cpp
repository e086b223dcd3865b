/*
 * Sorts a caught exception into reported or ignored by rethrowing it through one chain of
 * handlers, shared by coroutine completions and thread bodies.
 */
#include "platform/task.hpp"

#include <pthread.h>
#include <system_error>

#include <asio/error.hpp>

namespace platform {

bool report_failure(std::exception_ptr failure, std::source_location where) noexcept {
  try {
    // `failure` must not be null here, which is why spawn_task tests it first.
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    report_panic(p);
  } catch (const JobPanicked&) {
    // Caught ahead of its base std::exception, which would report the job's failure twice.
    return false;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return false;
    report_panic(Panic(e.what(), where));
  } catch (const std::exception& e) {
    report_panic(Panic(e.what(), where));
  } catch (...) {
    report_panic(Panic("unknown panic", where));
  }
  return true;
}

void set_thread_name(const std::string& name) noexcept {
  // Linux refuses a longer name outright instead of shortening it.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn_thread(std::string name, std::function<void()> body, std::source_location where) {
  return std::thread([name = std::move(name), body = std::move(body), where]() mutable {
    set_thread_name(name);
    run_guarded(body, where);
  });
}

} // namespace platform
