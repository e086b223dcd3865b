// Files that options name and the compiler reads besides the source and its headers: profiles
// (-fprofile-use=, -fprofile-instr-use=, -fprofile-sample-use=, -fauto-profile=), driver specs
// (-specs=), clang configuration files (--config), plugins (-fplugin=, -fpass-plugin=), sanitizer
// and coverage lists (-fsanitize-ignorelist=, -fsanitize-blacklist=,
// -fsanitize-coverage-allowlist= and its kin), clang's instrumentation lists (-fprofile-list=,
// -fprofile-remapping-file=, -fxray-always-instrument=, -fxray-never-instrument=,
// -fxray-attr-list=), precompiled headers (-include-pch), macro files (-imacros), Clang's module
// files (-fmodule-file=[NAME=]PATH) and the bitcode libraries its front end links in
// (-Xclang -mlink-bitcode-file, -mlink-builtin-bitcode). Their contents change the object as a
// header's do, so they are hashed and checked with the force includes, not only their names.
// Pure functions, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_daemon::toolchain {

// Whether a path names a directory (the context builder asks the file system).
using IsDirectoryFn = absl::FunctionRef<bool(const kestrum_core::NormalizedPath&)>;

// The files named, in command-line order, each once; a relative name is joined to `cwd`. Some
// options name a file without saying it: a bare "-fauto-profile" reads "fbdata.afdo" in the
// working directory; "-fprofile-use" reads the profile of `output`, the compile's absolute object
// path: gcc "<output without extension>.gcda", and with a value (always a directory to gcc) or
// "-fprofile-dir=" that path with "/" written "#" inside the directory; clang reads the named
// file, or "default.profdata" in the working directory or the directory named (also for a bare
// "-fprofile-instr-use"). gcc searches for a specs file (`specs_candidates`): for gcc the
// specs options name nothing here.
std::vector<kestrum_core::NormalizedPath>
option_input_files(std::span<const std::string> args, std::string_view cwd,
                   const kestrum_core::NormalizedPath& output,
                   kestrum_compiler::CompilerFamily family, IsDirectoryFn is_directory);

} // namespace kestrum_daemon::toolchain
