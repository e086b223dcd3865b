#include "kestrum-compiler/library_search.hpp"

#include <fmt/format.h>

namespace kestrum_compiler::library_search {

using parse_linker::LibraryRequest;
using parse_linker::LinkerInvocation;
using parse_linker::LinkMode;

std::vector<std::string> candidate_names(const LibraryRequest& request) {
  if (request.spec.starts_with(':')) return {request.spec.substr(1)};
  std::vector<std::string> names;
  if (request.mode == LinkMode::Dynamic) names.push_back(fmt::format("lib{}.so", request.spec));
  names.push_back(fmt::format("lib{}.a", request.spec));
  return names;
}

std::expected<void, std::string> resolve_libraries(LinkerInvocation& inv, std::string_view linker,
                                                   const kestrum_core::NormalizedPath& cwd,
                                                   const LibraryEnvironment& env) {
  if (inv.libraries.empty()) return {};
  std::vector<kestrum_core::NormalizedPath> dirs;
  for (const std::string& d : inv.library_dirs) dirs.push_back(cwd.join(d));
  for (const std::string& d : env.default_library_dirs(linker, inv)) dirs.push_back(cwd.join(d));

  std::vector<kestrum_core::NormalizedPath> merged;
  merged.reserve(inv.inputs.size() + inv.libraries.size());
  std::size_t next_input = 0;
  for (const LibraryRequest& request : inv.libraries) {
    while (next_input < request.input_position && next_input < inv.inputs.size())
      merged.push_back(std::move(inv.inputs[next_input++]));
    std::optional<kestrum_core::NormalizedPath> found;
    const auto names = candidate_names(request);
    for (const auto& dir : dirs) {
      for (const std::string& name : names) {
        kestrum_core::NormalizedPath candidate = dir.join(name);
        if (env.is_file(candidate.path())) {
          found = std::move(candidate);
          break;
        }
      }
      if (found) break;
    }
    if (!found) return std::unexpected(fmt::format("unresolved library: {}", request.spec));
    merged.push_back(std::move(*found));
  }
  while (next_input < inv.inputs.size()) merged.push_back(std::move(inv.inputs[next_input++]));
  inv.inputs = std::move(merged);
  inv.libraries.clear();
  return {};
}

} // namespace kestrum_compiler::library_search

namespace kestrum_compiler::parse_linker {

LinkResult parse_linker_invocation(std::string_view linker, std::span<const std::string> args,
                                   const kestrum_core::NormalizedPath& cwd,
                                   const library_search::LibraryEnvironment& env) {
  LinkResult inv = scan_linker_invocation(linker, args);
  if (!inv) return inv;
  if (auto resolved = library_search::resolve_libraries(*inv, linker, cwd, env); !resolved)
    return std::unexpected(std::move(resolved.error()));
  return inv;
}

} // namespace kestrum_compiler::parse_linker
