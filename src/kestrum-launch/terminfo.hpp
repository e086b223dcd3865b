// The one question the launcher asks the terminal database: how many colours a terminal type has,
// read from its compiled entry as ncurses finds it ($TERMINFO, ~/.terminfo, $TERMINFO_DIRS, then
// /etc/terminfo, /lib/terminfo and /usr/share/terminfo). Reads the environment and files; one
// call at a time.
#pragma once

#include <optional>
#include <string_view>

namespace kestrum_launch {

// The `colors` capability of `term`: none when the database has no entry for it, -1 when the
// entry does not give the capability, else its value.
std::optional<int> terminfo_colours(std::string_view term);

} // namespace kestrum_launch
