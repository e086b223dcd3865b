// Classifying a command line against what it would replace: the analysis runs once per
// request before any cache lookup, so it must cost far less than starting a process.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-compiler/tool_probe.hpp"

namespace {

// A compile line of 200 arguments as build systems write them: include directories, macro
// definitions, warnings and code-generation options, then the source and its object.
std::vector<std::string> compile_line_of_200() {
  std::vector<std::string> args;
  for (int i = 0; args.size() < 60; ++i)
    args.push_back("-I/work/project/src/module" + std::to_string(i) + "/include");
  for (int i = 0; args.size() < 100; ++i) args.push_back("-DFEATURE_" + std::to_string(i) + "=1");
  for (int i = 0; args.size() < 130; ++i)
    args.insert(args.end(), {"-isystem", "/usr/include/dep" + std::to_string(i)});
  for (int i = 0; args.size() < 190; ++i) args.push_back("-Wno-warning-" + std::to_string(i));
  for (const char* a : {"-std=c++20", "-O2", "-g", "-fPIC", "-MD", "-MF", "obj/x.o.d", "-c"})
    args.push_back(a);
  args.insert(args.end(), {"src/module/x.cpp", "-o"});
  args.push_back("obj/x.o");
  args.resize(200, "-pipe");
  return args;
}

void BM_ClassifyCompileLine200(benchmark::State& state) {
  const auto args = compile_line_of_200();
  for (auto _ : state) {
    auto parsed = kestrum_compiler::parse_invocation("/usr/bin/g++", args);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["args"] = static_cast<double>(args.size());
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClassifyCompileLine200);

// The daemon hands over the expanded list it already owns, so no argument is copied.
void BM_ClassifySharedCompileLine200(benchmark::State& state) {
  const auto args = std::make_shared<const std::vector<std::string>>(compile_line_of_200());
  for (auto _ : state) {
    auto parsed = kestrum_compiler::parse_invocation("/usr/bin/g++", args);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["args"] = static_cast<double>(args->size());
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClassifySharedCompileLine200);

void BM_ScanDriverLinkLine(benchmark::State& state) {
  std::vector<std::string> args = {"-o", "app"};
  for (int i = 0; i < 150; ++i) args.push_back("obj/part" + std::to_string(i) + ".o");
  for (const char* a : {"-L/opt/lib", "-lm", "-lpthread", "-Wl,--as-needed,-O1", "-shared"})
    args.push_back(a);
  for (auto _ : state) {
    auto scanned = kestrum_compiler::parse_linker::scan_linker_invocation("/usr/bin/clang++", args);
    benchmark::DoNotOptimize(scanned);
  }
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanDriverLinkLine);

// The alternative the analysis saves on every request it answers: starting a process.
void BM_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = kestrum_compiler::run_probe("/bin/true", {}, "", nullptr);
    benchmark::DoNotOptimize(run);
  }
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
