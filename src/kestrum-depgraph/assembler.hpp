// The assembler a GCC- or Clang-style driver runs: another "as" earlier in PATH or under a -B
// directory writes another object, so its content hash enters the context key beside the
// compiler's. The driver is asked once (`-print-prog-name=as`) per driver, search environment
// and -B list; a bare name it prints is looked up in the client's PATH.
// Thread-safety: `AssemblerCache` may be used from any threads at once; the free functions are
// pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "kestrum-depgraph/context.hpp"
#include "platform/io_error.hpp"
#include "platform/keyed_slots.hpp"

namespace kestrum_depgraph::assembler {

// The -B directories of a command line ("-B dir", "-Bdir"), in order, relative ones joined to
// the working directory.
std::vector<std::string> b_dirs(std::span<const std::string> args, std::string_view working_dir);

// Where the driver's answer leads: a text with "/" is a path (joined to the working directory
// when relative); a bare name is the first executable regular file of that name in the
// directories of `path_env` (an empty entry is the working directory). None when nothing is
// found.
std::optional<std::string> resolve_program(std::string_view printed, std::string_view path_env,
                                           std::string_view working_dir);

class AssemblerCache {
public:
  // The path of the assembler `driver` runs with the client's environment `env` (only PATH,
  // COMPILER_PATH and GCC_EXEC_PREFIX are given to the probe) and the line's -B directories;
  // none when the driver cannot be run or names nothing that exists. Kept until `clear` or
  // `forget`. A driver that does not answer within the probe limit is killed and the call fails
  // with `platform::timed_out_error()`; nothing is kept, the next call asks again. Blocks only
  // callers asking about the same driver, environment and -B list while the driver runs.
  std::expected<std::optional<std::string>, platform::IoError>
  get_or_probe(const std::string& driver, std::span<const context::EnvVar> env,
               const std::vector<std::string>& b_dirs, const std::string& working_dir);

  // Drops the answer `get_or_probe` keeps for these arguments.
  void forget(const std::string& driver, std::span<const context::EnvVar> env,
              const std::vector<std::string>& b_dirs, const std::string& working_dir);

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

private:
  platform::KeyedSlots<std::optional<std::string>> entries_;
};

} // namespace kestrum_depgraph::assembler
