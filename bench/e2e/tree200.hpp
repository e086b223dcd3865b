// A seeded generator of a 200-file C++ project built by CMake and Ninja, with header fan-in like
// real code: a core header every unit includes (it asks `__has_include` for a header that exists
// and for one that does not), utility headers most include, module headers each module's units
// include, and the standard headers they pull in. Ten static libraries, one executable. Plain
// functions over their arguments.
#pragma once

#include <cstdint>
#include <filesystem>

namespace e2e_bench {

struct Tree200Options {
  std::uint64_t seed = 1;
  int modules = 10;
  int units_per_module = 20;
};

// Writes the project under `root` (CMakeLists.txt at its top).
void generate_tree200(const std::filesystem::path& root, const Tree200Options& options);

} // namespace e2e_bench
