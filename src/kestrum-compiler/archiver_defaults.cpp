/*
 * Reads an archiver's defaults out of its `--help` text and remembers them by file identity.
 */
#include "kestrum-compiler/archiver_defaults.hpp"

#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-compiler/tool_probe.hpp"

namespace kestrum_compiler {

bool help_says_zeroed(std::string_view help) {
  for (std::size_t start = 0; start < help.size();) {
    // A last line without a newline ends at help.size(), as find then returns npos.
    const std::size_t end = std::min(help.find('\n', start), help.size());
    const std::string_view line = help.substr(start, end - start);
    // Both marks must share a line, since "(default)" may stand beside "[U]" instead.
    if (line.find("[D]") != std::string_view::npos &&
        line.find("(default)") != std::string_view::npos)
      return true;
    start = end + 1;
  }
  return false;
}

ArchiverHelp read_help(std::string_view help) {
  const std::string_view first = help.substr(0, help.find('\n'));
  return {help_says_zeroed(help),
          first.starts_with("Usage: ") && first.find("[emulation options]") != first.npos};
}

ArchiverHelp ArchiverDefaults::ask(const std::string& path) {
  const std::string identity = library_search::file_identity(path);
  if (identity.empty()) return {};
  {
    const std::lock_guard lock(mutex_);
    if (auto it = answers_.find(identity); it != answers_.end()) return it->second;
  }
  // Asked outside the lock: two first requests may both ask, and agree.
  const auto help = run_probe(path, {"--help"}, "/", nullptr);
  // A failed run yields the all-false answer, which is kept like any other.
  const ArchiverHelp said = help && help->exit_code == 0 ? read_help(help->output) : ArchiverHelp{};
  const std::lock_guard lock(mutex_);
  // If another thread stored its answer first, emplace leaves that one in place.
  answers_.emplace(identity, said);
  return said;
}

} // namespace kestrum_compiler
