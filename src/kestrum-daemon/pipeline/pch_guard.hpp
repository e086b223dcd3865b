// Whether gcc may read a precompiled header in place of one of a unit's headers. gcc takes
// "X.gch" silently when it lies in a directory it searches for X, and its depfile then names
// neither X, nor the ".gch", nor the headers X includes: the daemon cannot see what such a
// compile read, so the handler runs it uncached. gcc takes a precompiled header only for a
// force include or an include of the primary source before its first token (never from inside
// a header), so those names are the only candidates.
// Thread-safety: pure over its arguments and the file system; any thread at once. Reads the
// source and stats up to two paths per candidate and search directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrum-depgraph/context.hpp"

namespace kestrum_daemon::pipeline {

// The first ".gch" file or directory gcc could take for the context's force includes (searched
// from `cwd` on) or for the include directives that open its source; none when no such path
// exists.
// An unreadable source yields none: the compile itself then fails.
std::optional<std::string>
gcc_precompiled_header(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd);

} // namespace kestrum_daemon::pipeline
