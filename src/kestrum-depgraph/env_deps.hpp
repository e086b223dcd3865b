// The environment variables a rustc dep-info file records ("# env-dep:NAME=VALUE", or
// "# env-dep:NAME" for a variable that was unset): what `env!` and `option_env!` read, kept with
// the rustc context so that a request with other values misses. Pure function, any thread.
#pragma once

#include <string_view>

#include "kestrum-depgraph/graph.hpp"

namespace kestrum_depgraph::env_deps {

// The recorded variables in file order, one per name (the last line of a name counts); values
// unescaped ("\n", "\r" and "\\" as rustc writes them).
graph::EnvDeps parse_env_deps(std::string_view dep_info);

} // namespace kestrum_depgraph::env_deps
