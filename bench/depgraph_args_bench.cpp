// Cost of turning one large GNU compile command line (200 arguments) into its context key, the
// work every compile request does before it can ask the dependency graph anything. The baseline
// hashes the same arguments raw, as the request fingerprint does; the ratio is what parsing and
// normalising add on top of hashing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace {

using kestrum_depgraph::args::parse_gnu_args;
using kestrum_depgraph::context::CompileContext;

constexpr std::string_view kWorkingDir = "/home/dev/project";

std::vector<std::string> command_line() {
  std::vector<std::string> a = {"-c",
                                "src/engine/render/pipeline.cpp",
                                "-o",
                                "build/obj/pipeline.o",
                                "-MD",
                                "-MF",
                                "build/obj/pipeline.d",
                                "-std=c++20",
                                "-O2",
                                "-g"};
  for (int i = 0; a.size() < 60; ++i)
    a.push_back("-Ithird_party/lib" + std::to_string(i) + "/include");
  for (int i = 0; a.size() < 80; ++i) {
    a.push_back("-isystem");
    a.push_back("/opt/sdk/include/pkg" + std::to_string(i));
  }
  for (int i = 0; a.size() < 140; ++i) {
    a.push_back("-DFEATURE_" + std::to_string(i) + "=" + std::to_string(i % 3));
  }
  for (int i = 0; a.size() < 170; ++i) a.push_back("-Wno-warning-" + std::to_string(i));
  for (int i = 0; a.size() < 190; ++i) a.push_back("-fopt-" + std::to_string(i));
  for (const char* tail : {"-include", "src/pch.h", "-arch", "x86_64", "-pthread", "-fPIC",
                           "-UNDEBUG", "-iquote", "src", "-Wall"}) {
    a.push_back(tail);
  }
  return a;
}

void BM_ParseGnuArgs200(benchmark::State& state) {
  const auto args = command_line();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_gnu_args(args, kWorkingDir));
  }
  state.counters["args"] = static_cast<double>(args.size());
}
BENCHMARK(BM_ParseGnuArgs200);

void BM_ParseAndContextKey200(benchmark::State& state) {
  const auto args = command_line();
  for (auto _ : state) {
    auto ctx = CompileContext::from_parsed_args(parse_gnu_args(args, kWorkingDir), kWorkingDir);
    benchmark::DoNotOptimize(ctx.context_key());
  }
  state.counters["args"] = static_cast<double>(args.size());
}
BENCHMARK(BM_ParseAndContextKey200);

void BM_ContextKeyOnly200(benchmark::State& state) {
  const auto ctx =
      CompileContext::from_parsed_args(parse_gnu_args(command_line(), kWorkingDir), kWorkingDir);
  for (auto _ : state) benchmark::DoNotOptimize(ctx.context_key());
}
BENCHMARK(BM_ContextKeyOnly200);

// Baseline: hashing the raw argument texts, each followed by a NUL.
void BM_HashRawArgs200(benchmark::State& state) {
  const auto args = command_line();
  for (auto _ : state) {
    kestrum_hash::StreamHasher h;
    for (const auto& a : args) h.update(a).nul();
    benchmark::DoNotOptimize(h.finalize());
  }
}
BENCHMARK(BM_HashRawArgs200);

} // namespace

BENCHMARK_MAIN();
