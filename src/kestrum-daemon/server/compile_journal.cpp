/*
 * Turns compile requests into JSON lines and hands them to a writer thread through a queue. A line
 * has a request part and a part known only with the reply, which journal_line joins; entries are
 * serialised through the same two functions. CompileJournal::open prepares the directory and the
 * main file, then gives the descriptor and the receiving end to the thread, while logging and
 * closing sessions only send messages. Without a sender, as after a failed open, those calls
 * return at once.
 */
#include "kestrum-daemon/server/compile_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/secrets.hpp"
#include "platform/task.hpp"
#include "platform/text_escape.hpp"

namespace kestrum_daemon::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::compile_journal";

using platform::append_json_string;

// Collects the digits from the lowest up and then reverses them: 1500 gives "0051", then "1500".
// Zero is handled apart, because the loop would leave the text empty.
std::string u128_text(JournalLatency v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

} // namespace

std::string journal_timestamp(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // The casts below truncate towards zero, so a negative time would give negative milliseconds.
  if (since.count() < 0) return "1970-01-01T00:00:00.000Z";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left below a millisecond is cut, not rounded: 999 microseconds past a full second
  // still print as ".000".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(secs));
  const std::chrono::year_month_day ymd(day);
  const auto tod = std::chrono::hh_mm_ss(std::chrono::sys_seconds(secs) - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), millis);
}

JournalEntry JournalEntry::make(std::string compiler, std::vector<std::string> args,
                                std::string cwd, std::optional<EnvList> env,
                                std::optional<std::string> session_id, std::string outcome,
                                std::int32_t exit_code, JournalLatency latency_ns) {
  // The values follow the order of the struct's fields, not that of the parameters; a new field
  // must be placed here to match.
  return JournalEntry{journal_timestamp(std::chrono::system_clock::now()),
                      std::move(outcome),
                      std::move(compiler),
                      std::move(args),
                      std::move(cwd),
                      std::move(env),
                      exit_code,
                      std::move(session_id),
                      latency_ns};
}

std::string journal_request_part(std::string_view compiler, std::span<const std::string> args,
                                 std::string_view cwd, const std::optional<EnvList>& env) {
  // The text opens with a comma and closes no object, because journal_line puts it right after the
  // outcome.
  std::string out;
  out.reserve(128);
  out += ",\"compiler\":";
  append_json_string(out, compiler);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, args[i]);
  }
  out += "],\"cwd\":";
  append_json_string(out, cwd);
  // No environment leaves the key out, while an empty one writes "env":[], so a reader can tell
  // the two apart.
  if (env) {
    out += ",\"env\":[";
    for (std::size_t i = 0; i < env->size(); ++i) {
      const auto& [name, value] = (*env)[i];
      if (i > 0) out += ',';
      out += '[';
      append_json_string(out, name);
      out += ',';
      // The name alone decides and stays readable; the value is never looked at.
      append_json_string(out, platform::is_secret_env_name(name) ? platform::kRedacted : value);
      out += ']';
    }
    out += ']';
  }
  return out;
}

std::string journal_line(std::string_view ts, std::string_view outcome,
                         std::string_view request_part, std::int32_t exit_code,
                         const std::optional<std::string>& session_id, JournalLatency latency_ns) {
  std::string out;
  out.reserve(request_part.size() + 128);
  out += "{\"ts\":";
  append_json_string(out, ts);
  out += ",\"outcome\":";
  append_json_string(out, outcome);
  // Copied as it is, without escaping, so it must already be JSON in the form journal_request_part
  // gives.
  out += request_part;
  fmt::format_to(std::back_inserter(out), ",\"exit_code\":{},\"session_id\":", exit_code);
  if (session_id)
    append_json_string(out, *session_id);
  else
    out += "null";
  out += ",\"latency_ns\":";
  out += u128_text(latency_ns);
  out += '}';
  return out;
}

std::string JournalEntry::to_line() const {
  return journal_line(ts, outcome, journal_request_part(compiler, args, cwd, env), exit_code,
                      session_id, latency_ns);
}

void JournalFinished::set() {
  // The flag is never cleared, so a wait that starts after the thread has ended returns at once.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool JournalFinished::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers both a wake-up without cause and a set() that came before the wait; on a
  // timeout the result is the flag's value at that moment.
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

CompileJournal CompileJournal::open(const fs::path& log_dir, std::uint64_t rotate_bytes) {
  auto fail = [](const std::string& why) {
    platform::log::warn(
        kTarget, fmt::format("compile journal init failed: {} — running without journal", why));
    return CompileJournal();
  };
  std::error_code ec;
  // Missing parents get the default modes; only the log directory itself is made private.
  if (log_dir.has_parent_path()) fs::create_directories(log_dir.parent_path(), ec);
  if (ec) return fail(platform::IoError::from_errno(ec.value()).message());
  if (::mkdir(log_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(platform::IoError::last().message());
  // The directory and main file are ours: keep them private even if an older run made them
  // with wider modes.
  ::chmod(log_dir.c_str(), 0700);
  const fs::path main_path = log_dir / "compile_journal.jsonl";
  // Appending keeps the lines of earlier runs. The mode given here counts only when the file is
  // created, and the umask can narrow it, hence the fchmod that follows.
  const int fd = ::open(main_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::IoError::last().message());
  ::fchmod(fd, 0600);

  auto [tx, rx] = platform::unbounded_queue<JournalMessage>();
  auto finished = std::make_shared<JournalFinished>();
  try {
    // Holding the receiver through a shared_ptr keeps the lambda copyable, whatever the receiver
    // itself allows.
    platform::spawn_thread(
        "kestrum-journal",
        [rx = std::make_shared<platform::Receiver<JournalMessage>>(std::move(rx)), fd, main_path,
         rotate_bytes, finished]() mutable {
          // Its destructor runs after the writer has returned, so nobody waiting on the finished
          // flag is told of the end while lines are still being written.
          struct SetOnExit {
            JournalFinished& f;
            ~SetOnExit() { f.set(); }
          } on_exit{*finished};
          run_journal_writer(std::move(*rx), fd, main_path, rotate_bytes);
        })
        .detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    // The thread never started, so the descriptor was still this function's to close.
    return fail(e.what());
  }
  CompileJournal journal;
  journal.tx_ = std::move(tx);
  journal.finished_ = std::move(finished);
  return journal;
}

void CompileJournal::log(const JournalEntry& entry,
                         std::optional<std::string_view> session_journal) const {
  // Tested before to_line, so a disabled journal does not pay for serialising.
  if (!tx_) return;
  log_line(entry.to_line(), session_journal);
}

void CompileJournal::log_line(std::string line,
                              std::optional<std::string_view> session_journal) const {
  if (!tx_) return;
  JournalMessage m;
  m.line = std::move(line);
  // close_session builds its path in the same way, so a close names the same file as the lines
  // did.
  if (session_journal) m.session = kestrum_core::NormalizedPath(*session_journal);
  tx_->send(std::move(m)); // a gone thread drops the line
}

void CompileJournal::close_session(std::string_view session_journal) const {
  if (!tx_) return;
  JournalMessage m;
  // The close travels through the same queue as the lines, behind those already sent, so it does
  // not overtake them.
  m.kind = JournalMessage::Kind::Close;
  m.session = kestrum_core::NormalizedPath(session_journal);
  tx_->send(std::move(m));
}

} // namespace kestrum_daemon::server
