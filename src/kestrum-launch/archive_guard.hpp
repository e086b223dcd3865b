// What an archive line needs when the daemon may have run it and ended without a reply: the
// archive as it was before the request, so that the launcher's own run starts from it. GNU ar
// and llvm-ar write a new archive beside the old one and rename it over it, so a hard link to the
// old archive keeps its bytes; an "ar q" or "ar d" run twice would append twice or fail.
// Reads and changes the file system; callable from the launcher's one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_launch {

// Whether `tool` is a GNU-dialect archiver (ar, *-ar, llvm-ar), by its file name.
bool is_archiver(std::string_view tool);

// Whether an archiver line takes its commands from standard input (`ar -M`, an MRI script), which
// the daemon's run of a line never gets: such a line runs here.
bool reads_script_from_stdin(const std::string& tool, const std::vector<std::string>& args);

// The archive a GNU-dialect archiver line (ar, *-ar, llvm-ar) changes: the operand after its
// operation and the operation's own operands; none for a line that only reads one (t, p, x), for
// any other tool, or when a response file may hold the operation or the archive.
std::optional<std::string> changed_archive(const std::string& tool,
                                           const std::vector<std::string>& args);

class ArchiveGuard {
public:
  // Keeps the archive at `path` (relative to the working directory) as it is now: a hard link
  // to it under a private name beside it, or the note that there is none.
  explicit ArchiveGuard(std::string path);
  ~ArchiveGuard();
  ArchiveGuard(const ArchiveGuard&) = delete;
  ArchiveGuard& operator=(const ArchiveGuard&) = delete;

  // The line's result stands: the private name goes.
  void keep();
  // The line runs again here: the archive goes back to what it was (nothing, when it was absent).
  // Called once whatever ran the line can no longer rename its result in.
  void restore();

private:
  enum class Before { Unknown, Absent, Linked };
  std::string path_;
  std::string saved_;
  Before before_ = Before::Unknown;
};

// Waits until process `pid` has ended, for `limit_ms` at most, then a moment more: its child
// keeper ends the groups of the tools it ran as it notices the end.
void wait_gone(pid_t pid, int limit_ms);

} // namespace kestrum_launch
