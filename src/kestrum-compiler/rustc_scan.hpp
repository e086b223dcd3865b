// The rustc dialect of the compile-invocation analysis; reached through `parse_invocation`.
// Pure function, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kestrum-compiler/invocation.hpp"

namespace kestrum_compiler {

ParsedInvocation parse_rustc_invocation(std::string_view compiler,
                                        std::span<const std::string> args, SharedArgs shared);

} // namespace kestrum_compiler
