// Many clients at once, as a parallel build makes them: each on its own connection compiles units
// of one working directory into an output directory of its own with one of a few -D variants, so
// that identical keys miss and hit concurrently; Status and Ping go on other connections. Used by
// the load test and the soak benchmark. One call runs on the caller's thread and its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrum_test_client {

struct LoadSpec {
  std::string endpoint;
  std::filesystem::path work; // holds src/u<N>.c and include/v.h, made by `write_load_sources`
  std::vector<std::string> env;
  int clients = 64;
  int variants = 4;
  int units = 3;
  int rounds = 1; // passes over the units per client, when `until` is not set
  // Clients repeat their rounds until this returns true (checked between requests), if set.
  std::function<bool()> until;
};

struct LoadResult {
  std::uint64_t compiles = 0;      // compile replies with exit code 0
  std::uint64_t side_requests = 0; // Status and Ping replies of the right kind
  std::vector<std::string> failures;
};

// The sources the clients compile.
void write_load_sources(const std::filesystem::path& work, int units);
// The compile arguments of one unit in one variant, writing `out`.
std::vector<std::string> load_compile_args(int unit, int variant, const std::string& out);
// Where client `c` writes unit `u`, relative to the working directory.
std::string load_output(int client, int unit);

LoadResult run_load(const LoadSpec& spec);

} // namespace kestrum_test_client
