// The programs a GCC-style driver runs besides the assembler (the compiler proper `cc1`,
// `cc1plus`, ...; `collect2` and the linker it runs) and the `specs` file it reads at start-up,
// found along its own search list: the -B directories, GCC_EXEC_PREFIX and COMPILER_PATH (each
// also under "<machine>/<version>/" and "<machine>/"), its own directories, then PATH. A file
// appearing early on that list replaces the one in use, so every place looked at is recorded:
// the files present with their content hashes (they enter the key), the absent places by stat
// (a hit checks them; an absent directory stands for every place below it). The search order is
// the one the driver follows (its "programs" list, as `-print-search-dirs` prints it; collect2
// tries "real-ld" and "collect-ld" before the linker's own name in each directory, then looks
// for the linker along PATH). For `specs` the printed lists are no exact copy of the list the
// driver reads it along, so every file found on them counts.
// Thread-safety: the free functions are pure or only stat and hash; `HelperPlacesSeen` locks
// itself.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-fscache/file_identity.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;
using kestrum_fscache::FileIdentity;

// Each of `names` in each of `dirs` in order (names inner), then (with `path_names`) each of
// those in each directory of the PATH of `env` (an empty entry is `cwd`; relative ones are
// joined to it). Each place once.
std::vector<NormalizedPath> search_places(std::span<const std::string> dirs,
                                          std::span<const std::string_view> names,
                                          std::span<const kestrum_depgraph::context::EnvVar> env,
                                          std::string_view cwd,
                                          std::span<const std::string_view> path_names);

// The compiler proper gcc runs for the source (by "-x" or the source's suffix): "cc1" for C and
// preprocessed assembler, "cc1plus" for C++, "cc1obj", "cc1objplus"; none for assembler text;
// both of the first two when the language is not known.
std::vector<std::string_view> compiler_proper(std::string_view source,
                                              std::span<const std::string> args);

struct HelperFiles {
  std::vector<NormalizedPath> present; // the files taken, in search order
  std::vector<FileIdentity> places;    // every place looked at, as stat saw it
};

// Looks along `places`: with `first_only` up to the first executable regular file (the program
// the driver runs), else every regular file found. Absent places are recorded by their topmost
// absent directory when their directory is missing.
void look_along(std::span<const NormalizedPath> places, bool first_only, HelperFiles& out);

// The programs `names` (each the first found along the driver's program directories, then
// PATH), the linker collect2 runs when `names` holds "collect2" (named `linker`), and with
// `HelperSpecs::Read` every "specs" file on its library and program directories.
enum class HelperSpecs { Read, None };
struct DriverDirs;
HelperFiles find_helpers(const DriverDirs& dirs, std::span<const std::string_view> names,
                         HelperSpecs specs, std::span<const kestrum_depgraph::context::EnvVar> env,
                         std::string_view cwd, std::string_view linker = "ld");

// The places a Clang driver looks for the program `name` (its linker, or its assembler under
// -fno-integrated-as), in its order: `name` in each -B directory of the line (`b_dirs`), then
// "<triple>-<name>" in each of its program directories and along PATH, then `name` in them.
// `triple` is the target as the line or the driver's name gives it, unnormalized.
std::vector<NormalizedPath>
clang_program_places(const DriverDirs& dirs, std::span<const std::string> b_dirs,
                     std::string_view triple, std::string_view name,
                     std::span<const kestrum_depgraph::context::EnvVar> env, std::string_view cwd);

// The last places seen for each driver search (driver, environment, -B list): whether they are
// as they were, so that a probe answer resting on them may be kept.
class HelperPlacesSeen {
public:
  // Records `places` under `key`; false when they differ from those recorded before.
  bool same_as_before(const std::string& key, const std::vector<FileIdentity>& places);

private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<FileIdentity>> seen_;
};

} // namespace kestrum_daemon::toolchain
