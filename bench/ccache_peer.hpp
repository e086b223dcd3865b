// ccache as a comparison peer of the benchmarks (the Debian package, which `make bench` installs
// through scripts/install-deps.sh --bench): where it is on PATH, and the environment it runs
// with, whose cache folder is one of the benchmark's own temporary directories, never the
// user's, with no CCACHE_* setting of the caller carried over. Plain functions, any thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace ccache_peer {

inline constexpr std::string_view kMissing =
    "ccache not run: it is not installed (scripts/install-deps.sh --bench installs it)";

// The ccache executable on `path_list` (a PATH value), if any.
inline std::optional<std::filesystem::path> find(std::string_view path_list) {
  while (!path_list.empty()) {
    const auto colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    path_list = colon == std::string_view::npos ? std::string_view() : path_list.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / "ccache";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

inline std::optional<std::filesystem::path> find() {
  const char* path = std::getenv("PATH");
  return find(path ? path : "/usr/bin:/bin");
}

// `env` (NAME=value entries) without any CCACHE_* entry, with CCACHE_DIR set to `cache_dir`.
inline std::vector<std::string> environment(const std::vector<std::string>& env,
                                            const std::filesystem::path& cache_dir) {
  std::vector<std::string> out;
  for (const std::string& e : env)
    if (!e.starts_with("CCACHE_")) out.push_back(e);
  out.push_back("CCACHE_DIR=" + cache_dir.native());
  return out;
}

} // namespace ccache_peer
