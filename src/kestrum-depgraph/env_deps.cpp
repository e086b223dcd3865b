/*
 * Reads the env-dep comment lines out of dep-info text, one line at a time, and skips the others.
 * Each is split at its first equals sign, the value is unescaped, and the result is merged by name
 * into a list.
 */
#include "kestrum-depgraph/env_deps.hpp"

#include <algorithm>

namespace kestrum_depgraph::env_deps {
namespace {

constexpr std::string_view kPrefix = "# env-dep:";

std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == 'n' || next == 'r' || next == '\\') {
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : '\\');
        // Consuming both characters keeps an escaped backslash followed by n from turning into a
        // newline. Unknown escapes and a trailing backslash are copied unchanged.
        ++i;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

} // namespace

graph::EnvDeps parse_env_deps(std::string_view text) {
  graph::EnvDeps out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Cut before unescaping, so a carriage return written as an escape survives.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    const auto eq = line.find('=');
    graph::EnvDep dep{std::string(line.substr(0, eq)), std::nullopt};
    if (dep.name.empty()) continue;
    // "NAME=" records an empty value, "NAME" none at all.
    if (eq != std::string_view::npos) dep.value = unescape(line.substr(eq + 1));
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const graph::EnvDep& d) { return d.name == dep.name; });
    if (same != out.end())
      *same = std::move(dep);
    else
      out.push_back(std::move(dep));
  }
  return out;
}

} // namespace kestrum_depgraph::env_deps
