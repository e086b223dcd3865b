/*
 * Hashes a compile's input through the file cache as of a given clock, taking a precompiled
 * header's recorded source in its place.
 */
#include "kestrum-daemon/pipeline/compile_hash.hpp"

#include <fmt/format.h>

namespace kestrum_daemon::pipeline {

std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, std::string_view path, std::uint64_t since) {
  auto found = cache.lookup_since(kestrum_core::NormalizedPath(path), since);
  if (!found) return std::unexpected(fmt::format("{}: {}", path, found.error().message()));
  return *found;
}

std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, const PchSourceMap& pch_sources,
           std::string_view path, std::uint64_t since) {
  if (is_precompiled_header(path)) {
    if (auto source = resolve_pch_source(path, pch_sources)) {
      auto hashed = hash_input(cache, source->path(), since);
      // The stamp belongs to the source, not to the header path the caller asked about.
      if (hashed) hashed->stamp.reset();
      // A source that fails to hash is an error naming the source; only an unrecorded one falls
      // back to the header itself.
      return hashed;
    }
  }
  return hash_input(cache, path, since);
}

} // namespace kestrum_daemon::pipeline
