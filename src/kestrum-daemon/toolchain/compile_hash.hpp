// The input hash the compile paths take through the change journal together with the clock
// macros the file names: the store needs both to decide whether an output depends on when it
// was built.
// Thread-safety: any thread at once; blocks on a stat, and on a read when the file changed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrum-daemon/toolchain/pch_source.hpp"
#include "kestrum-fscache/cache_system.hpp"

namespace kestrum_daemon::toolchain {

// The hash answered from the metadata cache while nothing reported the file changed after
// `since`; "{path}: {error}" on failure. `seen`: a stat of the path just made, as for
// `CacheSystem::lookup_since`.
std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, std::string_view path, std::uint64_t since,
           const kestrum_fscache::FileStat* seen = nullptr);

// As above, but a clang precompiled header (".pch") is hashed through its header source
// (`resolve_pch_source`) when one is known, so the key follows what it was built from and not the
// rebuilt file; the stamp is then none, since the header's times tell nothing of the file at
// `path`. A ".gch" file, or a file of a ".gch" directory, is hashed as it is, without the clock
// macros its bytes name.
std::expected<kestrum_fscache::HashAtClock, std::string>
hash_input(kestrum_fscache::CacheSystem& cache, const PchSourceMap& pch_sources,
           std::string_view path, std::uint64_t since,
           const kestrum_fscache::FileStat* seen = nullptr);

} // namespace kestrum_daemon::toolchain
