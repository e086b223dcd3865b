// The places beside each header where its quoted includes were looked for first: the compiler
// searches the directory of the file that holds `#include "name"` before any directory of the
// search list, so a file appearing there under that name would be read instead of the one found
// further along. They are recorded with the compile as its header probes are (a place with
// whether a file was there), and checked, watched and kept with them. The quoted names of a
// file are a fact of its bytes: they are kept under the digest of the bytes they were read from.
// Thread-safety: any thread at once; reads files, so call from the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/pragmas.hpp"
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::toolchain {

// What the text of a file says of the files its compile reads besides the depfile's: the names
// of its quoted includes (each once, in text order) and the pragmas that compare files; and how
// many bytes the text has (the same for every file of the digest it is kept under).
struct FileDirectives {
  std::vector<std::string> quoted;
  kestrum_depgraph::pragmas::FilePragmas pragmas;
  std::uint64_t size = 0;
};

class QuotedNames {
public:
  static constexpr std::size_t kCapacity = 1u << 16;

  // The directives of the file, given the digest its contents were hashed to: a known digest is
  // answered from the table, else the file is read. None when the file cannot be read.
  std::shared_ptr<const FileDirectives> of(const std::string& path,
                                           const kestrum_hash::ContentHash& hashed);

private:
  std::mutex mutex_;
  std::unordered_map<kestrum_hash::ContentHash, std::shared_ptr<const FileDirectives>> known_;
};

// The table of the daemon process.
QuotedNames& quoted_names();

// Adds to `seen` the place beside each of `headers` where each of its quoted includes was looked
// for first, unless that place is one of the headers (the one the compiler took for it, an input
// already), with whether a file is there now and the nearest existing directory that tells of
// it. The source's own directory is the search list's first, so the source is not among them.
// `hashes` holds the digests of the headers; one without a digest, or that cannot be read, adds
// nothing. Each place is asked of `memory` when one is given, each directory statted once.
void add_includer_places(ProbesSeen& seen, std::span<const NormalizedPath> includes,
                         const kestrum_depgraph::graph::CurrentHashes& hashes,
                         PlaceMemory* memory = nullptr);

} // namespace kestrum_daemon::toolchain
