// The files a compiler driver adds to a link on its own: `cc -o app main.o` also links start
// files, libgcc and the C library, none of them on the line, and runs a linker of its choice.
// Their contents decide the executable as much as the line's own inputs do, so they enter the
// link key. The driver is asked once per driver file, link-mode options and environment (its
// "-###" answer for a dummy link, with the "-l" libraries of that answer resolved along its
// "-L" directories and the linker's own, library scripts followed as the analysis does), and
// the driver's answer is kept for the life of the daemon; its libraries are found again on each
// lookup.
// Thread-safety: `DriverInputsCache` may be shared by all threads; `lookup` starts processes and
// blocks, so call it from the blocking pool.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-daemon/toolchain/helper_programs.hpp"
#include "kestrum-daemon/toolchain/specs_search.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_compiler::EnvList;

// The options of a driver link line that change which files the driver adds or which linker it
// runs, in line order, each with its value when it takes a separate one; the library directories
// the line hands to the linker in any spelling, as "-Wl,-LDIR" (or "-Xlinker -LDIR" when DIR
// holds a comma).
std::vector<std::string>
link_mode_options(std::span<const std::string> args,
                  kestrum_compiler::GnuDriver driver = kestrum_compiler::GnuDriver::Gcc);

// The linker a GCC driver's collect2 runs for the last "-fuse-ld=NAME" of the line: "ld.NAME"
// for the linkers GCC knows (bfd, gold, lld, mold); none without one, or when the last one names
// another (gcc then refuses the line).
std::optional<std::string> chosen_gnu_linker(std::span<const std::string> mode_options);

// What the driver prints for a dummy link: the linker program(s) it runs and the linker's line,
// read as the line of `read_as`.
struct DriverLink {
  std::vector<std::string> programs;
  std::vector<std::string> line;
  std::string read_as;
  // Where the driver looks for the programs it runs and its specs file (none when it does not
  // tell), and every place looked at when it was asked: the answer stands while they do.
  std::optional<DriverDirs> dirs;
  std::vector<FileIdentity> places;
  // Which of the driver's library directories and LIBRARY_PATH's were directories when it was
  // asked: gcc hands its linker only those that are, so one made later moves the libraries.
  std::vector<bool> library_dirs_present;
  // For a Clang driver: the line's -B directories and the target it names its programs by.
  std::vector<std::string> b_dirs;
  std::string triple;
};

// Which of `link`'s library directories, then LIBRARY_PATH's entries, are directories now, each
// as the driver names it (a ".." after a missing one is no directory).
std::vector<bool> library_dirs_present(const DriverLink& link, const std::string& cwd,
                                       const EnvList* env);

// The programs and specs files the driver of `link` takes now, and every place it looks at.
HelperFiles link_helpers(const std::string& driver, const DriverLink& link, const std::string& cwd,
                         const EnvList* env);

std::expected<DriverLink, std::string>
probe_driver_link(const std::string& driver, const std::vector<std::string>& mode_options,
                  const std::string& cwd, const EnvList* env);

// The files of `link` as found now: the programs, then the line's inputs with its libraries
// resolved along its directories and the linker's own.
std::expected<std::vector<std::string>, std::string>
resolve_driver_link(const DriverLink& link, const std::string& cwd, const EnvList* env,
                    kestrum_compiler::library_search::DefaultDirsCache& dirs);

// The files the driver adds for a link with `mode_options`: the linker program(s) it runs, then
// the inputs of its link command that are not the probe's own, as absolute paths in line order
// without repeats. An error text when the driver cannot be asked or its answer not resolved.
std::expected<std::vector<std::string>, std::string>
probe_driver_link_inputs(const std::string& driver, const std::vector<std::string>& mode_options,
                         const std::string& cwd, const EnvList* env,
                         kestrum_compiler::library_search::DefaultDirsCache& dirs);

class DriverInputsCache {
public:
  // `driver` is the resolved driver file; `args` the request's arguments. The files are the
  // driver's own inputs, then the helper programs and specs files it takes; an answer whose
  // places changed since the driver was asked (a program appeared ahead) is asked again.
  std::expected<std::vector<std::string>, std::string>
  lookup(const std::string& driver, std::span<const std::string> args, const std::string& cwd,
         const EnvList* env, kestrum_compiler::library_search::DefaultDirsCache& dirs);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, DriverLink> answers_;
};

} // namespace kestrum_daemon::toolchain
