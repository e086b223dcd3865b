// The directory scans that list a fingerprint's input files: by file extension and excluded
// directory names (`walk_files`), or by include and exclude globs (`walk_files_glob`). Results
// are sorted by their "/"-joined path relative to the canonical root. Directories are read in
// parallel on the data-parallel pool; excluded and out-of-prefix subtrees are never read.
// Callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-fingerprint/error.hpp"

namespace kestrum_fingerprint {

struct ScanEntry {
  kestrum_core::NormalizedPath path; // the canonical root joined with the entry's location
  std::string rel;                   // relative to the canonical root, "/"-joined
};

// Regular files whose extension equals one of `extensions` ignoring ASCII case (every file
// when the list is empty), skipping directories named in `exclude` at any depth.
std::expected<std::vector<ScanEntry>, FingerprintError>
walk_files(const std::string& root, const std::vector<std::string>& extensions,
           const std::vector<std::string>& exclude);

// Regular files whose relative path matches an include glob (every file when there are none)
// and no exclude glob; an exclude also drops every file below a directory it matches. Patterns
// ending in "/**" prune whole directories, and include patterns that start with a literal
// directory path keep the walk inside those directories.
std::expected<std::vector<ScanEntry>, FingerprintError>
walk_files_glob(const std::string& root, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude);

} // namespace kestrum_fingerprint
