/*
 * Filters log events, lays out each one that passes as a line and hands the line to a writer.
 * Filter, colour and writer live in one settings object behind an atomic shared pointer; a change
 * copies the object, edits the copy and swaps the pointer. An event first meets an integer
 * threshold derived from the filter, then loads the settings once and uses that snapshot to the
 * end. No call has to come first: until something changes them, the settings are "info", colour on
 * and standard output.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace platform::log {

namespace {

constexpr int kOff = 5; // one past Level::Error: nothing passes

// A level name as its number, kOff for "off", none for anything else.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The index is the level's number, so this order must match Level, with "off" at kOff. "WARN"
  // becomes "warn", found at index 3, which is Level::Warn.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i <= kOff; ++i)
    if (lower == kNames[i]) return i;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty directive target covers everything; otherwise it must be a prefix that ends at a module
// boundary. "kestrum_core" leaves "::path" of "kestrum_core::path" and covers it, but leaves "x"
// of "kestrum_corex" and does not.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

struct Settings {
  Filter filter;
  Colour colour = Colour::On;
  Writer writer;
};

std::shared_ptr<const Settings> make_default_settings() {
  auto s = std::make_shared<Settings>();
  s->filter = *Filter::parse("info");
  return s;
}

// Function-local so that events logged by other static initialisers find it built.
std::atomic<std::shared_ptr<const Settings>>& settings_slot() {
  static std::atomic<std::shared_ptr<const Settings>> slot{make_default_settings()};
  return slot;
}
// Fast rejection without touching the shared settings: the most verbose level any directive of
// the current filter lets through, as an integer (kOff when none).
std::atomic<int> g_most_verbose{static_cast<int>(Level::Info)};

// Publishes a changed copy of the settings. If another thread swaps first, the failed exchange
// loads the newer object into current and the next round copies from that, so the other thread's
// change is kept.
template <typename Change> void update(Change change) {
  auto& slot = settings_slot();
  auto current = slot.load();
  for (;;) {
    auto next = std::make_shared<Settings>(*current);
    change(*next);
    const auto mv = next->filter.most_verbose();
    if (slot.compare_exchange_weak(current, next)) {
      // An all-off filter has no most verbose level; kOff is above every Level, so the quick check
      // then rejects every event.
      g_most_verbose.store(mv ? static_cast<int>(*mv) : kOff, std::memory_order_relaxed);
      return;
    }
  }
}

void write_stdout(std::string_view line) {
  // spdlog's stdout sink serialises writers and flushes after every line.
  static const auto logger = [] {
    auto l = std::make_unique<spdlog::logger>("kestrum",
                                              std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  // A string view is logged as plain text, not as a format string, so braces in a line stay as
  // they are.
  logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

// A thread gets its number the first time one of its events passes the filter, counting from 1,
// and keeps it in thread-local storage. Relaxed order is enough because the numbers only need to
// differ.
unsigned this_thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string_view level_colour(Level level) {
  switch (level) {
  case Level::Trace:
    return "\x1b[35m";
  case Level::Debug:
    return "\x1b[34m";
  case Level::Info:
    return "\x1b[32m";
  case Level::Warn:
    return "\x1b[33m";
  case Level::Error:
    return "\x1b[31m";
  }
  return "";
}

} // namespace

std::string_view level_text(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return " INFO";
  case Level::Warn:
    return " WARN";
  case Level::Error:
    return "ERROR";
  }
  return "?????";
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    // Blank entries are skipped, so "info," is valid, while a list of nothing but blanks fails the
    // check after the loop.
    if (!entry.empty()) {
      Directive d;
      std::string_view level_part = entry;
      if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
        const std::string_view target = trim(entry.substr(0, eq));
        if (target.empty() || target.find_first_of(" \t=") != std::string_view::npos)
          return std::unexpected(fmt::format("invalid log target in directive \"{}\"", entry));
        d.target = std::string(target);
        level_part = trim(entry.substr(eq + 1));
      }
      const auto level = parse_level(level_part);
      if (!level)
        return std::unexpected(fmt::format("invalid log level in directive \"{}\"", entry));
      // For "off" the level stays empty but the directive is kept, so it can silence a target that
      // a shorter directive would let through.
      if (*level != kOff) d.level = static_cast<Level>(*level);
      // A later directive for the same target replaces an earlier one.
      std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::unexpected(std::string("empty log filter"));
  // Longest first lets enabled stop at the first match, and the bare level, with its empty target,
  // comes last. Two different targets of equal length cannot both cover one event, so their order
  // does not matter.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return d.level && level >= *d.level;
  }
  return false;
}

std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> best;
  for (const Directive& d : directives_)
    if (d.level && (!best || *d.level < *best)) best = d.level;
  return best;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields,
                        std::chrono::system_clock::time_point when, unsigned thread_number,
                        Colour colour) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - secs;
  // The cast to seconds truncates toward zero, so a time before 1970 can leave a negative
  // remainder. One microsecond before the epoch gives 0 s and -1 us, which becomes -1 s and 999999
  // us, printed as 23:59:59.999999.
  if (micros.count() < 0) {
    secs -= seconds(1);
    micros += seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);

  const bool c = colour == Colour::On;
  std::string out;
  out.reserve(64 + target.size() + message.size());
  auto it = std::back_inserter(out);
  if (c) out += "\x1b[2m";
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros.count());
  if (c) out += "\x1b[0m";
  out += ' ';
  if (c) out += level_colour(level);
  out += level_text(level);
  if (c) out += "\x1b[0m";
  fmt::format_to(it, " {} ", thread_number);
  if (c) out += "\x1b[2m";
  out += target;
  out += ':';
  if (c) out += "\x1b[0m";
  out += ' ';
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    if (c) out += "\x1b[3m";
    out += f.name;
    if (c) out += "\x1b[0m";
    out += '=';
    out += f.value;
  }
  return out;
}

std::expected<void, std::string> init(std::string_view default_directives) {
  std::optional<Filter> chosen;
  if (const char* env = std::getenv("KESTRUM_LOG")) {
    // An invalid KESTRUM_LOG, an empty one included, is dropped without an error and the default
    // takes over.
    if (auto f = Filter::parse(env)) chosen = std::move(*f);
  }
  std::expected<void, std::string> result;
  if (!chosen) {
    if (auto f = Filter::parse(default_directives)) {
      chosen = std::move(*f);
    } else {
      result = std::unexpected(f.error());
      chosen = *Filter::parse("info");
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");
  const Colour colour = (no_colour && *no_colour) ? Colour::Off : Colour::On;
  update([&](Settings& s) {
    s.filter = std::move(*chosen);
    s.colour = colour;
  });
  return result;
}

void set_filter(Filter filter) {
  update([&](Settings& s) { s.filter = filter; });
}

void set_colour(Colour colour) {
  update([&](Settings& s) { s.colour = colour; });
}

void set_writer(Writer writer) {
  update([&](Settings& s) { s.writer = writer; });
}

bool enabled(Level level, std::string_view target) {
  // With the filter "warn" the threshold is 3, so Info, which is 2, is turned away here without
  // loading the settings.
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  return settings_slot().load()->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return;
  // One load serves the whole event: the snapshot keeps the filter, colour and writer consistent,
  // and alive until the line is out.
  const auto settings = settings_slot().load();
  if (!settings->filter.enabled(level, target)) return;
  const std::string line =
      format_line(level, target, message, fields, std::chrono::system_clock::now(),
                  this_thread_number(), settings->colour);
  // Called on the logging thread with no lock held here, so events on several threads can run a
  // custom writer at the same time.
  if (settings->writer)
    settings->writer(line);
  else
    write_stdout(line);
}

} // namespace platform::log
