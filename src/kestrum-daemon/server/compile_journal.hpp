// The compile journal: one compact JSON object per compile or link request, appended to
// "compile_journal.jsonl" in the log directory and copied into a per-session journal file when
// the session named one. All file work happens on the thread "kestrum-journal"; `log` only
// serialises and queues, so a slow disk grows memory instead of slowing requests. The main file
// is rotated once it has grown past 50 MiB, keeping the 3 newest rotated files. Environments
// often carry secrets: values of variables whose names look like credentials are written as
// "<redacted>", and the journal's directory and files are private to the user (0700 / 0600).
// Thread-safety: any number of tasks may call `log` and `close_session` at once; lines keep their
// order of arrival, in the main file and in each session file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-core/path.hpp"
#include "platform/queue.hpp"

namespace kestrum_daemon::server {

using EnvList = std::vector<std::pair<std::string, std::string>>;
// Nanosecond latencies are unsigned 128-bit in the journal.
__extension__ typedef unsigned __int128 JournalLatency;

struct JournalEntry {
  std::string ts; // UTC with milliseconds, see `journal_timestamp`
  std::string outcome;
  std::string compiler;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<EnvList> env; // none: the request carried no environment
  std::int32_t exit_code = 0;
  std::optional<std::string> session_id;
  JournalLatency latency_ns = 0;

  // An entry stamped with the wall clock now.
  static JournalEntry make(std::string compiler, std::vector<std::string> args, std::string cwd,
                           std::optional<EnvList> env, std::optional<std::string> session_id,
                           std::string outcome, std::int32_t exit_code, JournalLatency latency_ns);

  // The compact JSON line (without line feed), keys in field order, secrets redacted.
  std::string to_line() const;
};

// The part of a line the request alone decides (from ",\"compiler\"" to the environment), made
// as the request arrives: nothing of the request is then copied to wait for its reply.
std::string journal_request_part(std::string_view compiler, std::span<const std::string> args,
                                 std::string_view cwd, const std::optional<EnvList>& env);

// The whole line (as `JournalEntry::to_line`) around a request part.
std::string journal_line(std::string_view ts, std::string_view outcome,
                         std::string_view request_part, std::int32_t exit_code,
                         const std::optional<std::string>& session_id, JournalLatency latency_ns);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; times before the epoch give the epoch.
std::string journal_timestamp(std::chrono::system_clock::time_point when);

inline constexpr std::uint64_t kJournalRotateBytes = 52'428'800;
inline constexpr std::size_t kRotatedJournalsKept = 3;

struct JournalMessage {
  enum class Kind { Line, Close };
  Kind kind = Kind::Line;
  std::string line;                                    // Line only
  std::optional<kestrum_core::NormalizedPath> session; // the session file, or the one to close
};

// The journal thread's loop over `rx` until every sender is gone. `main_fd` is the open main
// file at `main_path`.
void run_journal_writer(platform::Receiver<JournalMessage> rx, int main_fd,
                        std::filesystem::path main_path, std::uint64_t rotate_bytes);

// Set by the journal thread once it has written every queued line and ended.
class JournalFinished {
public:
  void set();
  // Whether the thread ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class CompileJournal {
public:
  // Starts the journal thread on "compile_journal.jsonl" in `log_dir`; on failure logs a warning
  // and returns a disabled journal. `rotate_bytes` exists for tests.
  static CompileJournal open(const std::filesystem::path& log_dir,
                             std::uint64_t rotate_bytes = kJournalRotateBytes);
  static CompileJournal disabled() { return CompileJournal(); }

  bool enabled() const { return tx_.has_value(); }
  void log(const JournalEntry& entry, std::optional<std::string_view> session_journal) const;
  // A line made by `journal_line`.
  void log_line(std::string line, std::optional<std::string_view> session_journal) const;
  void close_session(std::string_view session_journal) const;
  // The journal thread's end, for an orderly shutdown that lets it drain (none when disabled).
  // The thread ends once every copy of this journal is gone.
  std::shared_ptr<JournalFinished> finished() const { return finished_; }

private:
  CompileJournal() = default;
  std::optional<platform::Sender<JournalMessage>> tx_;
  std::shared_ptr<JournalFinished> finished_;
};

} // namespace kestrum_daemon::server
