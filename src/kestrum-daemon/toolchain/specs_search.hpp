// Where gcc finds a "-specs=" file: a name that is not absolute is looked for in the driver's
// library directories (the -B directories, LIBRARY_PATH and its own, each also under
// "<machine>/<version>/") before the working directory, so a specs file appearing in one of them
// replaces the one in use. The driver tells its directories (`-print-search-dirs`); while it
// reads specs its list holds fewer of them, in another order, so every file found on the printed
// list enters the key and every absent place is watched for a file appearing.
// Thread-safety: the free functions are pure; `DriverDirsCache` may be used from any threads at
// once, and its probe blocks while the driver runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "platform/io_error.hpp"
#include "platform/keyed_slots.hpp"

namespace kestrum_daemon::toolchain {

// The names given by "-specs=", "--specs=" and "--specs NAME", in command-line order.
std::vector<std::string> specs_names(std::span<const std::string> args);

// The files a specs text pulls in with "%include <NAME>" and "%include_noerr <NAME>" lines, in
// order; gcc looks for each as for a "-specs=" name.
std::vector<std::string> specs_includes(std::string_view text);

// The directories of the `line` ("libraries: =", "programs: =") of `-print-search-dirs` output,
// in order, relative ones joined to `cwd`; none when the line is missing.
std::optional<std::vector<std::string>> search_dirs_of(std::string_view printed,
                                                       std::string_view line, std::string_view cwd);

// Every place the driver may read the specs file `name` from, in search order: an absolute name
// itself; else `name` under each library directory, then joined to `cwd`. Each once.
std::vector<kestrum_core::NormalizedPath>
specs_candidates(std::string_view name, std::span<const std::string> dirs, std::string_view cwd);

// Where a driver looks for the programs it runs and for the files it reads, as it prints them.
struct DriverDirs {
  std::vector<std::string> programs;  // the "programs: =" line, relative entries joined
  std::vector<std::string> libraries; // the "libraries: =" line, relative entries joined
  std::string machine;                // `-dumpmachine`: the prefix of "<machine>-as"
};

class DriverDirsCache {
public:
  // The directories of `driver` (whose content hash `driver_hash` is, as hex) for the line's -B
  // directories and the client's LIBRARY_PATH, GCC_EXEC_PREFIX and COMPILER_PATH; none when the
  // driver cannot be run or prints no such lists. Kept for the process's life. A driver that
  // does not answer within the probe limit fails the call with `platform::timed_out_error()` (or
  // that of a run given up on) and nothing is kept. Blocks only callers asking the same question
  // while the driver runs.
  std::expected<std::optional<DriverDirs>, platform::IoError>
  get_or_probe(const std::string& driver, const std::string& driver_hash,
               std::span<const kestrum_depgraph::context::EnvVar> env,
               const std::vector<std::string>& b_dirs, const std::string& cwd);

  void clear() { entries_.clear(); }

private:
  platform::KeyedSlots<std::optional<DriverDirs>> entries_;
};

} // namespace kestrum_daemon::toolchain
