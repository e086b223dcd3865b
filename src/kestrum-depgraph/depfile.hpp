// Make-syntax dependency files: arranging one for a GCC- or Clang-style compile, reading the
// headers it names, and the one reader of Make rules that the daemon's other readers (the
// client's depfile, rustc's dep-info) call with the escapes of their writer. The generated-depfile
// counter is the only shared state (an atomic), so every function may be called from any thread
// at once.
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

// How a writer of Make rules puts dependencies into them, as far as reading them back depends on
// it: the compilers and rustc each escape in their own way, so each caller reads with the rules
// of the writer it reads.
struct MakeSyntax {
  // Which of the text's rules are read, and how a line continues.
  enum class Rules : std::uint8_t {
    // Everything after the first separator, as one list: each backslash before a line break
    // (LF, CR LF or a lone CR) spliced into a blank, line breaks read as blanks, and a text that
    // ends in a ":" no backslash precedes left out (the target of a further rule).
    AfterFirstSeparator,
    // The first rule: blank lines before it skipped, a CR before each LF dropped, lines that end
    // in a backslash joined to the next with a blank.
    First,
    // Every line a rule of its own, never continued; an empty line, a line that starts with "#"
    // (a comment) and a line without separator hold none.
    EachLine,
  };
  enum class Separator : std::uint8_t {
    AnyColonButDrive, // the first ":" that is not a drive letter's ("C:/", "c:\")
    ColonBeforeBlank, // the first ":" followed by a blank, a tab or the end of the rule
  };
  enum class Dollars : std::uint8_t { Raw, Doubled }; // Doubled: "$$" reads as one "$"

  Rules rules;
  Separator separator;
  std::string_view blanks;  // the characters between texts
  std::string_view escaped; // the characters a backslash before them makes part of a text
  Dollars dollars;
};

// The dependency texts of the rules `syntax` reads, in order and unescaped, each as often as it
// stands; none when no rule read has a separator.
std::optional<std::vector<std::string>> read_dependencies(std::string_view text,
                                                          const MakeSyntax& syntax);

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
  // What the walk's look at each file said (`path_links::LinkWalker::take_stats`).
  path_links::EntryStats take_stats() { return walker_.take_stats(); }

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
