// Crash reports: every panic caught at a task boundary becomes a report file in the crash
// directory ("crash-<unix seconds>.txt") and a line on standard error; the next start announces
// reports nobody has seen yet and marks them with an empty "<name>.reported" file. The panic
// hook never ends the process: only the failing task ends. A second report within the same
// second is appended to the first after an empty line, so neither is lost.
// Thread-safety: `install_panic_hook` and `check_previous_crashes` run once on the main thread
// at start-up; the hook may then run on any number of threads at once (reports are written one
// at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/panic.hpp"

namespace kestrum_daemon::server {

// The platform the daemon was built for, as the report names it.
std::string_view build_os();
std::string_view build_arch();

// Makes `crash_panic_hook` the process-wide crash hook, writing into `crash_dir`.
void install_panic_hook(std::filesystem::path crash_dir);

// The hook: captures a backtrace of the current thread, writes the report and tells standard
// error where it went (or, when it could not be written, the panic message itself).
void crash_panic_hook(const platform::Panic& p) noexcept;

// "panicked at '<message>', <file>:<line>:<column>".
std::string panic_message(const platform::Panic& p);

// The calling thread's backtrace, one "N: function" line and one "at file:line" line per frame.
std::string capture_backtrace();

// The report text for one panic.
std::string crash_report_text(std::string_view panic_message, std::string_view backtrace,
                              std::uint32_t pid, std::uint64_t unix_seconds);

// Writes the report into `crash_dir` (made with its parents); the report's path, or none when
// the directory or the file could not be written.
std::optional<std::filesystem::path> write_crash_dump(const std::filesystem::path& crash_dir,
                                                      std::string_view panic_message,
                                                      std::string_view backtrace);

// Whether a report line belongs in the start-up summary.
bool is_crash_summary_line(std::string_view line);

// Logs one warning per report without marker, then creates its marker. Silent when the
// directory cannot be listed.
void check_previous_crashes(const std::filesystem::path& crash_dir);

} // namespace kestrum_daemon::server
