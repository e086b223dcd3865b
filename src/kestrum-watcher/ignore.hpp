// Ignore rules of the file watcher: whole path-component names (".git", "build", ...) whose
// entries are of no interest to the cache. Read-only after construction; share it freely
// between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum_watcher {

class IgnoreFilter {
public:
  IgnoreFilter() = default; // no patterns: nothing is ignored
  explicit IgnoreFilter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // ".git", "target", "node_modules", ".hg", "__pycache__", ".mypy_cache", "build", ".cache".
  static std::vector<std::string> default_patterns();
  static IgnoreFilter with_defaults() { return IgnoreFilter(default_patterns()); }

  // True when an ordinary component of `relative` equals a pattern exactly (case-sensitive;
  // components that are not valid UTF-8 never match). The watcher passes the part of a path
  // below its watched directory, so the directories above a project never hide it.
  bool should_ignore(std::string_view relative) const;

  const std::vector<std::string>& patterns() const { return patterns_; }

private:
  std::vector<std::string> patterns_;
};

} // namespace kestrum_watcher
