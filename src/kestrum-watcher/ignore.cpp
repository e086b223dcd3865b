/*
 * Matches a relative path against the ignore patterns by walking its slash-separated components
 * and stopping at the first hit.
 */
#include "kestrum-watcher/ignore.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace kestrum_watcher {

std::vector<std::string> IgnoreFilter::default_patterns() {
  return {".git", "target", "node_modules", ".hg", "__pycache__", ".mypy_cache", "build", ".cache"};
}

bool IgnoreFilter::should_ignore(std::string_view relative) const {
  if (patterns_.empty()) return false;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    // The last component ends at the string's end, which puts `pos` at size + 1 and ends the loop;
    // a trailing slash gives one empty component first.
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view component = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty() || component == "." || component == "..") continue;
    if (!platform::is_valid_utf8(component)) continue;
    if (std::find(patterns_.begin(), patterns_.end(), component) != patterns_.end()) return true;
  }
  return false;
}

} // namespace kestrum_watcher
