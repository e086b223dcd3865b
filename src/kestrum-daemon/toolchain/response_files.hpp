// The response-file expansion of compile requests, and its cache. Every "@file" argument is
// replaced by the arguments the file holds (nested files followed as the compilers follow them),
// so that the request is classified, keyed and run with the real argument list. The result of
// expanding one top-level file is kept with the content hash of every file read for it, and
// reused while each of those files still hashes the same through the metadata cache (one stat
// per unchanged file).
// An argument that cannot be expanded (missing, unreadable, not UTF-8, circular, nested too deep,
// past the limits of `ExpansionLimits`) is passed on unchanged and reported in `failures`: the
// compiler then reads the file itself, so the caller must run such a compile uncached, as a key
// made without the file's contents could serve an old object.
// Thread-safety: any number of requests expand at once; the cache is a concurrent map whose
// entries are replaced whole. No lock is held while a file is read or hashed. Blocks on file
// reads: call it from the blocking pool.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-compiler/response_expand.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_compiler::response_file::ExpansionLimits;
using kestrum_compiler::response_file::Syntax;

// What an expansion was made of. A nested file is opened relative to the working directory, so
// the same top-level file can mean other arguments in another directory. The file is keyed as
// it is opened, not by its canonical path: the entry is checked by hashing its files under the
// names they were opened by, which must be the names this request opens.
struct ResponseFileKey {
  std::string file; // the top-level file as opened: joined to the working directory
  std::string working_dir;
  Syntax syntax = Syntax::Quoted;

  friend bool operator==(const ResponseFileKey&, const ResponseFileKey&) = default;
  template <typename H> friend H AbslHashValue(H h, const ResponseFileKey& k) {
    return H::combine(std::move(h), k.file, k.working_dir, k.syntax);
  }
};

struct ResponseFileCacheEntry {
  // The fully expanded arguments, nested files included, in order.
  std::shared_ptr<const std::vector<std::string>> args;
  // Every file read for them, as it was opened (not normalised: "link/.." is not ""), with the
  // hash of the bytes that were read: the top-level file first, then the nested ones in the
  // order they were opened.
  std::vector<std::pair<std::string, kestrum_hash::ContentHash>> deps;
};

// Only grows: an entry is replaced when its file is expanded again, and lives as long as the
// daemon.
using ResponseFileCache = platform::ConcurrentMap<ResponseFileKey, ResponseFileCacheEntry>;

struct ExpandedArgs {
  std::vector<std::string> args;
  // The error text of every response-file argument passed on unexpanded, in order.
  std::vector<std::string> failures;
  // Every file the expansion was made of, as opened, with the hash of the bytes it was made
  // from: the compiler reads them again when it runs.
  std::vector<std::pair<std::string, kestrum_hash::ContentHash>> read;
};

// A response-file argument: at least two characters, the first an at sign.
bool is_response_file_argument(std::string_view arg);

// `args` with every response-file argument expanded. `working_dir` is the request's (absolute);
// `syntax` is how the compiler reads its files (`syntax_for_line` of the request as sent; a
// Windows-quoted file is passed on unexpanded). Never fails.
ExpandedArgs expand_args_cached(ResponseFileCache& cache, kestrum_fscache::CacheSystem& files,
                                std::span<const std::string> args, std::string_view working_dir,
                                Syntax syntax, ExpansionLimits limits = {});

} // namespace kestrum_daemon::toolchain
