// The include scanner: finds the headers of a translation unit without the compiler, by picking
// out its include directives and resolving them the way a C preprocessor searches. It ignores
// conditional compilation and macros and reports computed includes so that such contexts are
// never trusted without the preprocessor. It only reads files, tests candidates and looks at
// the symbolic links on the paths it records. Pure functions over their arguments: any number of
// scans may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/path_links.hpp"

namespace kestrum_depgraph::scanner {

using kestrum_core::NormalizedPath;

// Numbered as the dependency-graph snapshot stores them.
enum class IncludeKind : std::uint8_t { Quoted = 0, Angled = 1, Computed = 2 };

struct IncludeDirective {
  // The text between the delimiters, or the macro name of a computed include.
  std::string name;
  IncludeKind kind = IncludeKind::Quoted;
  // 1-based number, in the text before line splicing, of the line the directive begins on.
  std::uint32_t line = 0;

  friend bool operator==(const IncludeDirective&, const IncludeDirective&) = default;
};

// What dependency discovery learned of one compile: the scanner's result, and that of the
// depfile and /showIncludes parsers.
struct ScanResult {
  // Every header found, each once, in discovery order (depth-first, pre-order), under the path
  // the compiler searched (see `path_links::LinkWalker::record`).
  std::vector<NormalizedPath> resolved_includes;
  // Names of quoted or angled includes that no search directory holds, repeats kept.
  std::vector<std::string> unresolved_includes;
  bool has_computed_includes = false;
  // The symbolic links on the recorded paths of the headers and of the source.
  path_links::PathLinks links{};
  // What a depfile's walk found at each file it resolved (`path_links::EntryStats`); empty when
  // nothing was walked.
  path_links::EntryStats looked_at{};
};

// The four search lists of a compile context, borrowed.
struct IncludeDirs {
  std::span<const NormalizedPath> iquote;
  std::span<const NormalizedPath> user;
  std::span<const NormalizedPath> system;
  std::span<const NormalizedPath> after;

  static IncludeDirs of(const context::CompileContext& c) {
    return IncludeDirs{c.iquote, c.user, c.system, c.after};
  }
};

// Never fails: unreadable files are skipped.
ScanResult scan_recursive(const std::string& source, const IncludeDirs& dirs);

// The walk behind `scan_recursive`: scans `path` and every header it reaches that `visited`
// does not hold yet, appending to `result`. Uses an explicit stack, so a deep include chain
// costs heap, not thread stack.
void scan_file(const std::string& path, const IncludeDirs& dirs, ScanResult& result,
               std::unordered_set<NormalizedPath>& visited, path_links::LinkWalker& walker);

// The first candidate that is a regular file, as the search joined it (not normalised).
std::optional<std::string> find_include(const IncludeDirective& directive, const IncludeDirs& dirs,
                                        std::string_view includer_dir);

// The found header under the path to record (`path_links::LinkWalker::record`).
std::optional<NormalizedPath> resolve_include(const IncludeDirective& directive,
                                              const IncludeDirs& dirs,
                                              std::string_view includer_dir);

// The include directives of a text, in text order; the text is read as UTF-8.
std::vector<IncludeDirective> scan_includes_str(std::string_view text);

// One logical line (spliced, comments removed). The result's `line` is 0.
std::optional<IncludeDirective> parse_include_directive(std::string_view line);

// The file system's canonical form of the path (absolute, links, "." and ".." resolved);
// absent when that fails, for example because the path does not exist.
std::optional<NormalizedPath> canonical_normalized_path(const std::string& path);

} // namespace kestrum_depgraph::scanner
