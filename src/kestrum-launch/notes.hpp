// How often the launcher tells a build that the daemon is not there: once a minute per build
// folder, not once per line (a build of a thousand lines would print a thousand). The last time
// is the stamp of a file per folder under "launch/notes" in the cache folder. Blocking calls on
// the launcher's one thread.
#pragma once

#include <string>

namespace kestrum_launch {

inline constexpr int kNoteEverySeconds = 60;

// Whether the note about the daemon is due for a line run in `cwd`; when it is, the time is
// taken. Without a usable cache folder every note is due.
bool absent_note_due(const std::string& cwd);

} // namespace kestrum_launch
