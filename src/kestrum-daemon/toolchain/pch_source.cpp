/*
 * Maps a precompiled header back to the header source it stands for. Compiles that produce one
 * record the pair in a shared map, and a lookup asks that map first, falling back to stat calls
 * beside the file and under its ancestors.
 */
#include "kestrum-daemon/toolchain/pch_source.hpp"

#include <sys/stat.h>

#include <string>

#include "kestrum-core/path_util.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace pu = kestrum_core::path_util;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

bool is_precompiled_header(std::string_view path) {
  const auto ext = pu::extension(path);
  return ext && (*ext == "pch" || *ext == "gch");
}

bool is_precompiled_input(std::string_view path) {
  if (is_precompiled_header(path)) return true;
  const auto dir = pu::parent(path);
  // Looks at the direct parent alone, so "all.h.gch/c17" counts but a file one level deeper does
  // not.
  return dir && dir->ends_with(".gch");
}

std::optional<NormalizedPath> resolve_pch_source(std::string_view path,
                                                 const PchSourceMap& pch_sources) {
  // A recorded source is returned without checking that it still exists.
  if (auto known = pch_sources.get(NormalizedPath(path))) return known;
  if (!is_precompiled_header(path)) return std::nullopt;
  const auto stem = pu::file_stem(path);
  const auto dir = pu::parent(path);
  if (!stem || !dir) return std::nullopt;
  if (std::string sibling = pu::join(*dir, *stem); exists(sibling)) return NormalizedPath(sibling);

  const auto dir_name = pu::file_name(*dir);
  if (!dir_name) return std::nullopt;
  // For "/w/build/inc/foo.h.gch" this is "inc/foo.h". The first ancestor, "/w/build", gives the
  // sibling path again; the second, "/w", gives "/w/inc/foo.h".
  const std::string rel = pu::join(*dir_name, *stem);
  std::string_view current = *dir;
  for (int attempt = 0; attempt < kPchSearchDepth; ++attempt) {
    const auto above = pu::parent(current);
    if (!above) return std::nullopt;
    if (std::string candidate = pu::join(*above, rel); exists(candidate))
      return NormalizedPath(candidate);
    current = *above;
  }
  return std::nullopt;
}

bool record_pch_source(PchSourceMap& pch_sources, const NormalizedPath& output,
                       const NormalizedPath& source) {
  if (!is_precompiled_header(output.path())) return false;
  pch_sources.insert(output, source);
  return true;
}

} // namespace kestrum_daemon::toolchain
