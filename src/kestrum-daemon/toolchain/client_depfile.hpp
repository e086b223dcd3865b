// The client's depfile, the one a GCC- or Clang-style line asks for. Its request: whether the
// compiler writes a depfile beside the compile (-MD, -MMD), whether it leaves system headers out
// of it (-MMD), the targets it names (-MT verbatim, -MQ quoted for make, else the object as the
// compiler writes it) and the phony targets of -MP; the daemon records the full dependency list
// for itself, so a -MMD line runs with "-MD" in its place. Its writing: the dependency list read
// back from the compiler's own depfile exactly as it named the files (in its order, unescaped),
// and the depfile written from a list (a stored one after a hit, the full one after a -MMD line
// ran with -MD), with this request's targets and the phony targets of -MP, byte for byte as the
// line's compiler writes it: gcc's or clang's target order, escapes, line wrapping and phony
// rules.
// Thread-safety: pure functions and file writes of the caller's own paths; any thread (the
// writes belong on the blocking pool).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-protocol/request.hpp"
#include "platform/io_error.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

struct DepfileRequest {
  // The compiler writes a depfile during the compile (the last of -MD / -MMD decides its form).
  bool writes_depfile = false;
  // The last of them was -MMD: the client's depfile leaves out headers of system directories.
  bool user_headers_only = false;
  bool phony_targets = false; // -MP
  struct Target {
    std::string text; // -MT as given, -MQ already quoted
    bool quoted = false;
  };
  std::vector<Target> targets;                // in command-line order
  std::optional<std::string> depfile_operand; // the last -MF as written
  std::optional<std::string> output_operand;  // the last -o as written
};

DepfileRequest read_depfile_request(std::span<const std::string> args);

// The client's arguments with every "-MMD" read as "-MD", so that the daemon's record of the
// dependencies holds the system headers too (with both compilers the first of the two options
// may win, so the option is replaced, not countered); none when the request leaves system headers
// out but `args` (the arguments as received) hold no "-MMD" (it came from a response file).
std::optional<std::vector<std::string>> with_full_dependencies(const DepfileRequest& request,
                                                               std::vector<std::string> args);

// A variable of the compiler's environment that makes it write a file or print what a hit could
// not: DEPENDENCIES_OUTPUT, SUNPRO_DEPENDENCIES and clang's four below.
bool is_output_variable(std::string_view name);

// Dependency output the driver's own options do not show, which a hit could not write: an -M
// option handed to the preprocessor through "-Wp," or "-Xpreprocessor", or DEPENDENCIES_OUTPUT
// or SUNPRO_DEPENDENCIES in the compiler's environment; also clang's CC_PRINT_OPTIONS,
// CC_PRINT_HEADERS, CC_LOG_DIAGNOSTICS and CC_PRINT_PROC_STAT, which make it write the options,
// the headers read, its diagnostics or its statistics. The argument or variable, if any.
std::optional<std::string>
hidden_dependency_output(std::span<const std::string> args,
                         std::span<const std::pair<std::string, std::string>> env);

// -MQ quoting: "$" doubled, spaces, tabs and "#" behind a backslash (and the backslashes that
// precede a space or tab doubled).
std::string quote_make_target(std::string_view target);

// How the compiler orders the requested targets. clang keeps the command line's order. gcc's
// driver hands its compiler every -MQ before every -MT, which takes each -MT target in at the
// place of the first -MQ one and moves that one to the end ("-MT c -MQ a -MQ b" gives "c b a").
enum class TargetOrder { Gcc, AsGiven };

// The rule's targets the compiler writes: the requested ones, else `default_output` (the -o
// operand as written, or the object name the compiler picks) quoted.
std::vector<std::string> depfile_targets(const DepfileRequest& request,
                                         std::string_view default_output, TargetOrder order);

// Whose layout a depfile has: gcc's and clang's differ in their escapes, where they wrap a line
// and how they write the phony targets.
enum class DepfileStyle { Gcc, Clang };

// The depfile a GCC- or Clang-style line makes the compiler write, and how.
struct ClientDepfile {
  NormalizedPath path;
  std::vector<std::string> targets;
  bool phony = false;
  bool user_headers_only = false;
  DepfileStyle style = DepfileStyle::Gcc;
  // Absolute: the compile's source, the one dependency without a phony target. clang lists the
  // files its options add (sanitizer lists) before it.
  NormalizedPath source;
};

// None when the line writes no depfile or its family writes none. `output` is the absolute
// output path, `default_output` the object name as the compiler writes it without "-o", `source`
// the absolute source path.
std::optional<ClientDepfile> client_depfile(const DepfileRequest& request,
                                            kestrum_compiler::CompilerFamily family,
                                            const NormalizedPath& cwd, const NormalizedPath& output,
                                            std::string_view default_output,
                                            const NormalizedPath& source);

// The dependencies of the first rule of a make-syntax depfile (continuations joined; "\ ",
// "\#" and "$$" unescaped), in order; none when the text holds no rule.
std::optional<std::vector<std::string>> depfile_dependencies(std::string_view text);

// A make-syntax depfile the compiler wrote, read once: the dependencies as it named them (none
// when the file cannot be read or holds no rule), the headers recorded for the compile, and
// whether it names a file by bytes that are not UTF-8. No record can hold such a name and the
// scanner finds no such header either, so what the compile read is then not known.
struct CompilerDepfile {
  std::optional<std::vector<std::string>> dependency_texts;
  std::expected<kestrum_depgraph::scanner::ScanResult, kestrum_depgraph::depfile::DepfileError>
      scan;
  bool unrecordable_path = false;
};
CompilerDepfile read_compiler_depfile(const NormalizedPath& path, const std::string& source,
                                      const std::string& cwd);

// A dependency as the compiler writes it: "$" doubled, "#" and spaces behind a backslash (and
// the backslashes before a space doubled); gcc escapes tabs as it escapes spaces, clang leaves
// them as they are.
std::string escape_dependency(std::string_view dep, DepfileStyle style);

// "targets: deps" as the compiler of `style` writes it, wrapped where it wraps with
// backslash-newline; with `phony`, a "dep:" rule for every dependency but the one at `source_at`
// (gcc's follow the rule at once, clang's each after an empty line).
enum class PhonyTargets { No, Yes };
std::string render_depfile(std::span<const std::string> targets, std::span<const std::string> deps,
                           PhonyTargets phony, DepfileStyle style, std::size_t source_at = 0);

// Where `source` (absolute) is among `deps` (relative texts taken from `cwd`); 0 when it is not.
std::size_t source_position(std::span<const std::string> deps, const NormalizedPath& source,
                            const NormalizedPath& cwd);

// The dependencies that lie outside every directory of `system_dirs` (relative texts taken from
// `cwd`); the one at `source_at` (the source) always stays.
std::vector<std::string> without_system_headers(std::span<const std::string> deps,
                                                std::span<const NormalizedPath> system_dirs,
                                                const NormalizedPath& cwd,
                                                std::size_t source_at = 0);

// Writes `text` at `path` as the compiler writes its depfile when `peer` runs it: in place (a
// symbolic link kept and the file it leads to written, every other name of the file seeing the
// new bytes, the permission bits of a file already there kept), a new one with 0666 less the
// peer's umask (the daemon's when not known); see `artifacts::write_in_place_output`. It fails,
// writing nothing, where the compiler could not write it either.
std::expected<void, platform::IoError> write_depfile(const NormalizedPath& path,
                                                     std::string_view text,
                                                     const kestrum_protocol::Peer& peer = {});

// Writes the client's depfile `d` listing `deps` (the source first), without the headers of
// `system_dirs` when the line asked for the -MMD form (relative texts taken from `cwd`), as
// `write_depfile` does for `peer`.
std::expected<void, platform::IoError>
write_client_depfile(const ClientDepfile& d, std::span<const std::string> deps,
                     std::span<const NormalizedPath> system_dirs, const NormalizedPath& cwd,
                     const kestrum_protocol::Peer& peer = {});

} // namespace kestrum_daemon::toolchain
