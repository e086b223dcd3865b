// Make-syntax dependency files: arranging one for a GCC- or Clang-style compile and reading the
// headers it names. The generated-depfile counter is the only shared state (an atomic), so every
// function may be called from any thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "platform/io_error.hpp"

namespace kestrum_depgraph::depfile {

using kestrum_core::NormalizedPath;
using scanner::ScanResult;

// Where a compile's dependency information will be found; the numbers are the tags.
struct DepfileTarget {
  enum class Kind : std::uint8_t {
    Generated = 0,    // a depfile the daemon asked for with its own arguments
    User = 1,         // the depfile the command line names with -MF
    BesideOutput = 2, // -MD or -MMD without -MF: beside the output
    ShowIncludes = 3, // /showIncludes lines of an MSVC-style compiler
    Off = 4,          // nothing prepared
  };
  Kind kind = Kind::Off;
  // The depfile for Generated, User and BesideOutput; empty otherwise.
  NormalizedPath path;

  friend bool operator==(const DepfileTarget&, const DepfileTarget&) = default;
};

struct DepfilePlan {
  // Arguments appended to the compiler's command line.
  std::vector<std::string> extra_args;
  DepfileTarget target;
};

struct DepfileError {
  enum class Kind { Io, Malformed };
  Kind kind = Kind::Malformed;
  platform::IoError io;
  std::string text;

  static DepfileError from_io(platform::IoError e) { return {Kind::Io, std::move(e), {}}; }
  static DepfileError malformed(std::string t) { return {Kind::Malformed, {}, std::move(t)}; }

  // "depfile I/O error: {}" or "malformed depfile: {}".
  std::string message() const;
};

// Whether the compiler's family writes Make-syntax depfiles (GCC and Clang do).
enum class DepfileSupport { Supported, Unsupported };
// Whether the command line itself asked for dependency output (-MD, -MMD).
enum class DepsRequested { No, Yes };

DepfilePlan prepare_depfile(DepfileSupport support,
                            const std::optional<NormalizedPath>& user_depfile,
                            DepsRequested requested, const NormalizedPath& output,
                            const NormalizedPath& depfile_dir);

std::expected<ScanResult, DepfileError>
parse_depfile_path(const std::string& depfile, const std::string& source, const std::string& cwd);

std::expected<ScanResult, DepfileError>
parse_depfile(std::string_view text, const std::string& source, const std::string& cwd);

// A path a compiler named: a relative one is joined to the request's working directory first;
// the result is the path to record for it (`path_links::LinkWalker::record`: as named, unless a
// ".." makes the file system decide), taken lexically when it stays relative.
NormalizedPath resolve_dep_path(std::string_view path, std::string_view cwd);

// Resolves the paths of one dependency list as `resolve_dep_path` does, looking at each
// directory's links once, and keeps the links met. Belongs to one thread.
class DepPathResolver {
public:
  explicit DepPathResolver(std::string_view cwd) : cwd_(cwd) {}
  NormalizedPath resolve(std::string_view path);
  // The links met so far (`path_links::LinkWalker::take`).
  path_links::PathLinks take_links() { return walker_.take(); }

private:
  std::string cwd_;
  path_links::LinkWalker walker_;
};

} // namespace kestrum_depgraph::depfile

template <>
struct fmt::formatter<kestrum_depgraph::depfile::DepfileError> : fmt::formatter<std::string> {
  auto format(const kestrum_depgraph::depfile::DepfileError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
