// Whether a file has the assembler read files (`.incbin`, `.include`). What it reads is in no
// dependency list, so a compile that read such a file is not stored. (Header probes,
// `__has_include`, are resolved and recorded instead: `probe_places`.) The answer is a fact of the
// file's bytes: it is kept under the digest of the bytes it was read from, so a later compile whose
// inputs hash to a known digest asks no read at all, and an edited file (another digest) is read
// again. Thread-safety: `HeaderProbes` may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrum-hash/content_hash.hpp"

namespace kestrum_daemon::pipeline {

// Whether the text names the probe anywhere (comments and strings too: a false "probes" only
// keeps a result from being stored), also when line splices cut the name in parts.
bool names_header_probe(std::string_view text);

class HeaderProbes {
public:
  // At most this many digests are kept; past it the table starts over.
  static constexpr std::size_t kCapacity = 1u << 16;

  // Whether the file at `path` probes, given the digest its contents were hashed to (null when
  // not known). A digest seen before is answered from the table; otherwise the file is read,
  // and the answer kept under the digest of the bytes read (which differs from `hashed` when the
  // file changed in between). A file that cannot be read as a regular file counts as probing and
  // is not kept.
  bool probes(const std::string& path, const kestrum_hash::ContentHash* hashed);

  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<kestrum_hash::ContentHash, bool> known_;
};

// The table of the daemon process (the answers are facts of bytes, shared by every state).
HeaderProbes& header_probes();

} // namespace kestrum_daemon::pipeline
