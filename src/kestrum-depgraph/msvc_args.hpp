// MSVC-style (cl) compile command lines parsed into the same `ParsedArgs` record as the GNU
// parser, so both families get their contexts and keys the same way. Options are recognised in
// their "/" form only (and "-I"); `depfile` is always absent and `deps_requested` tells that the
// command line asked for /showIncludes itself. Pure function, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kestrum-depgraph/args.hpp"

namespace kestrum_depgraph::msvc_args {

args::ParsedArgs parse_msvc_args(std::span<const std::string> args, std::string_view working_dir);

} // namespace kestrum_depgraph::msvc_args
