// A seeded generator of a small real source tree and its build.ninja, for the differential
// builds: C sources archived with `ar`, C++ sources linked with `g++` against that library,
// shared and config headers, units built with `-g`, one unit that warns and one that fails,
// some units built with clang. Every command writes its stdout, stderr and exit code beside its
// output, so each one can be compared. Plain functions over their arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct TreeOptions {
  std::uint64_t seed = 1;
  std::size_t c_units = 5;   // archived into out/lib/libutil.a; every second one built by clang
  std::size_t cxx_units = 4; // linked into out/bin/app; the first with -g
  std::string cxx_defines = "-DVARIANT=1"; // the C++ rule's -D flags
};

struct Tree {
  fs::path root;
  std::vector<std::string> objects;     // every object the build makes, relative to root
  std::vector<std::string> includers;   // objects whose source includes config.h
  std::vector<std::string> cxx_objects; // objects of the C++ rule
  std::string failing_object;           // the unit that fails to compile
  std::size_t cacheable_compiles = 0;   // compiles that succeed
  std::size_t links = 2;                // the archive and the executable
};

// Writes the sources, headers and build.ninja (with `launcher` empty) under `root`.
Tree generate_tree(const fs::path& root, const TreeOptions& options);

// Rewrites build.ninja of `tree` with `launcher` in front of every compile, archive and link.
void write_build_file(const Tree& tree, const TreeOptions& options, const std::string& launcher);

// Changes include/config.h so that every includer compiles to different code.
void edit_config_header(const Tree& tree, int level);

} // namespace e2e
