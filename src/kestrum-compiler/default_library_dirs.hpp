// The library directories a linker searches on its own, after the "-L" ones of the line, found
// by asking the tools of this machine:
// - GNU ld (ld, ld.bfd, ld.gold and cross "-ld"): `ld --verbose` prints the built-in linker
//   script, whose SEARCH_DIR("...") entries are exactly the directories ld adds after "-L"; an
//   entry starting with "=" or "$SYSROOT" lies under the sysroot (`ld --print-sysroot`, or the
//   line's "--sysroot="). A line with its own script ("-T") or "-nostdlib" gets none: ld then
//   searches only what the line names. Emulation options ("-m elf_i386") are passed along, as
//   they select another built-in script. gold prints no script, so it is given none, and only
//   libraries the line's own directories hold are resolved.
// - LLD has no built-in directories at all.
// - A compiler driver adds "-L" options of its own (its installation, LIBRARY_PATH, the target's
//   multilib directories) and then runs a linker that adds its own. `driver -### -o p /dev/null`
//   prints the linker command without running anything; its "-L" options come first, then the
//   built-in directories of that linker as above (for GCC's collect2 the linker is the one
//   `driver -print-prog-name=ld` names). The line's target, sysroot, "-B", "-m32" and linker
//   choice are passed to the driver, and the probe runs in the request's directory with the
//   request's environment, because LIBRARY_PATH and PATH change the answer.
// Directories that do not exist are harmless to a linker: nothing is found in them. A driver
// hands its linker only those of its library directories and LIBRARY_PATH's that are
// directories, so the answer for a driver stands while the same of them are.
// The parsers are pure; SystemLibraryEnvironment is safe to share between threads.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/library_search.hpp"
#include "kestrum-compiler/tool_probe.hpp"

namespace kestrum_compiler::library_search {

// A tool's printed answer without the line end and the spaces around it.
std::string trim(std::string_view text);
// Device, inode, size and modification time of `path`; empty when it cannot be examined. Keys
// the answers of a tool on the file the tool is, so that an upgraded one is asked again.
std::string file_identity(const std::string& path);

// SEARCH_DIR entries of a linker script, "=" and "$SYSROOT" replaced by `sysroot`.
std::vector<std::string> parse_search_dirs(std::string_view script, std::string_view sysroot);

struct DriverLinkLine {
  std::string linker;                      // the program the driver runs to link
  std::vector<std::string> library_dirs;   // its "-L" options in order
  std::vector<std::string> search_options; // "-m EMUL" and "--sysroot=" handed to it
};
// The words of the last command line of a driver's "-###" output (its link); empty when it
// printed none.
std::vector<std::string> driver_link_words(std::string_view output);
// The link command of a driver's "-###" output: its last command line.
std::optional<DriverLinkLine> parse_driver_link_line(std::string_view output);

// The entries of LIBRARY_PATH in `env` as written, an empty one as "." (gcc's reading).
std::vector<std::string> library_path_entries(const EnvList* env);
// Which of `dirs` are directories now, each as written: relative ones from `cwd`, and ".." read
// after the component before it, as the system resolves the path.
std::vector<bool> directories_present(std::span<const std::string> dirs, const std::string& cwd);

// Probes the tools once per linker, directory, options and relevant environment, and keeps the
// answers for the life of the value. A probe that fails gives no directories, so libraries are
// resolved only along the line's own "-L" directories.
class DefaultDirsCache {
public:
  DefaultDirs lookup(std::string_view linker, const parse_linker::LinkerInvocation& inv,
                     const std::string& cwd, const EnvList* env);

private:
  struct Answer {
    DefaultDirs dirs;
    std::vector<std::string> candidates; // a driver's library directories and LIBRARY_PATH's
    std::vector<bool> present;           // which of them were directories when it was asked
  };
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

// The real file system and the probed directories of one request.
class SystemLibraryEnvironment final : public LibraryEnvironment {
public:
  SystemLibraryEnvironment(DefaultDirsCache& cache, std::string cwd, const EnvList* env)
      : cache_(cache), cwd_(std::move(cwd)), env_(env) {}
  DefaultDirs default_library_dirs(std::string_view linker,
                                   const parse_linker::LinkerInvocation& inv) const override;
  std::optional<std::string> variable(const std::string& name) const override {
    return env_value(env_, name);
  }

private:
  DefaultDirsCache& cache_;
  std::string cwd_;
  const EnvList* env_;
};

// Uncached: the probe itself.
DefaultDirs probe_default_library_dirs(std::string_view linker,
                                       const parse_linker::LinkerInvocation& inv,
                                       const std::string& cwd, const EnvList* env);

} // namespace kestrum_compiler::library_search
