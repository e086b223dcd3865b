#include "kestrum-daemon/toolchain/compile_hash.hpp"

#include <fmt/format.h>

namespace kestrum_daemon::toolchain {

std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, std::string_view path, std::uint64_t since,
           const kestrum_fscache::FileStat* seen) {
  auto found = cache.lookup_since(kestrum_core::NormalizedPath(path), since, seen);
  if (!found) return std::unexpected(fmt::format("{}: {}", path, found.error().message()));
  return *found;
}

std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, const PchSourceMap& pch_sources,
           std::string_view path, std::uint64_t since, const kestrum_fscache::FileStat* seen) {
  if (is_precompiled_header(path) && !path.ends_with(".gch")) {
    if (auto source = resolve_pch_source(path, pch_sources)) {
      auto hashed = hash_input(cache, source->path(), since);
      if (hashed) hashed->stamp.reset();
      return hashed;
    }
  }
  auto hashed = hash_input(cache, path, since, seen);
  // What a precompiled header holds was fixed when it was built: the clock macro names among
  // its bytes are no reading of the clock by this compile.
  if (hashed && is_precompiled_input(path)) hashed->clock_macros = {};
  return hashed;
}

} // namespace kestrum_daemon::toolchain
