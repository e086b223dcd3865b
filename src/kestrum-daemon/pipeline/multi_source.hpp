// The multi-source compile: a command line naming several sources, checked source by source
// against the cache at once on the blocking pool (each unit as a single compile of its own source
// is: the second fast path, then the check of its known context); the hits restored, the compiler
// run once for the misses (the hit sources taken out of the line, "-MD" added so that each
// object's dependencies are written), and each compiled source stored as an artifact of its own.
// Thread-safety: one call per request task; the unit checks run on the blocking pool and meet
// only in the shared concurrent maps and the graph.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-daemon/pipeline/compile_request.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

asio::awaitable<Response> handle_compile_multi(SingleCompile& compile,
                                               kestrum_compiler::Multi multi);

// The depfile gcc and clang write for one object of a multi-source "-MD" compile:
// `cwd/<object stem>.d`.
NormalizedPath multi_source_depfile(const NormalizedPath& cwd, const NormalizedPath& object);

} // namespace kestrum_daemon::pipeline
