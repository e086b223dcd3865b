// Structured logging: one line per event on standard output, flushed per line, filtered by
// directives ("info", "kestrum_core=debug,kestrum_ipc::transport=trace").
//
// A line reads
//   2026-01-02T03:04:05.123456Z  INFO 1 kestrum_core::config: removed stale depfile dir path=/x
// that is the UTC time in RFC 3339 form with six fractional digits, the level padded to five
// characters, a small number that stays the same for the life of the logging thread, the target
// (the module path) and ": ", the message, then each field as name=value. ANSI colour is used
// unless NO_COLOR is set and non-empty.
//
// Use:
//   platform::log::info("kestrum_core::config", "removed stale depfile dir", {{"path", p}});
//   platform::log::warn("kestrum_ipc", fmt::format("accept failed, continuing: {}", e));
//   KESTRUM_DEBUG("kestrum_daemon::server", "received request", {"request", diag(req)});
// The function forms build their fields even when the event is filtered out; the macros test the
// filter first, so per-request detail costs nothing when it is off. A field value is any value
// fmt can format; text is written as it stands.
//
// Thread-safety: every function may be called from any thread at any time. `init`, `set_filter`,
// `set_colour` and `set_writer` replace the process-wide settings atomically; an event being
// written at that moment finishes with the settings it started with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

struct Field {
  template <typename T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(fmt::format("{}", v)) {}
  std::string_view name;
  std::string value;
};

// A parsed directive list: comma-separated entries, each a level ("debug") or target=level
// ("kestrum_core::config=trace"); levels are trace, debug, info, warn, error and off, in any
// letter case. A target directive covers the target itself and every module below it (matched
// at "::" boundaries); the longest matching target wins; a bare level covers every other target.
// Without a bare level, targets no directive names are silent.
class Filter {
public:
  static std::expected<Filter, std::string> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through, or none when everything is off.
  std::optional<Level> most_verbose() const;

private:
  struct Directive {
    std::string target;         // empty for the bare level
    std::optional<Level> level; // none: off
  };
  std::vector<Directive> directives_; // sorted by target length, longest first
};

enum class Colour { On, Off };

// One formatted line without its newline.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields,
                        std::chrono::system_clock::time_point when, unsigned thread_number,
                        Colour colour);

// Sets the filter from KESTRUM_LOG when it is set and valid, else from `default_directives`,
// and the colour from NO_COLOR. When neither directive list is valid the filter is "info" and
// the error names what was wrong with the default.
std::expected<void, std::string> init(std::string_view default_directives);

void set_filter(Filter filter);
void set_colour(Colour colour);

// The writer receives each finished line (without newline). The default writes it to standard
// output and flushes; tests install their own to capture lines. An empty function restores the
// default.
using Writer = std::function<void(std::string_view line)>;
void set_writer(Writer writer);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

} // namespace platform::log

// KESTRUM_LOG_AT(level, target, message, {"name", value}, ...): the fields and the message are
// evaluated only when the filter lets the event through.
#define KESTRUM_LOG_AT(lvl, target, message, ...)                                                  \
  do {                                                                                             \
    if (::platform::log::enabled((lvl), (target)))                                                 \
      ::platform::log::event((lvl), (target), (message), {__VA_ARGS__});                           \
  } while (false)
#define KESTRUM_TRACE(target, message, ...)                                                        \
  KESTRUM_LOG_AT(::platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUM_DEBUG(target, message, ...)                                                        \
  KESTRUM_LOG_AT(::platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
