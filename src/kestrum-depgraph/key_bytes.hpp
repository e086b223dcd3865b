// KeyBytes: the byte sequence of one key (context key, artifact key), gathered in one buffer and
// hashed with one BLAKE3 call, so the hasher runs its multi-block path instead of many tiny
// updates. Gives the digest a StreamHasher fed the same pieces would. A value belongs to one
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrum-hash/content_hash.hpp"

namespace kestrum_depgraph {

class KeyBytes {
public:
  explicit KeyBytes(std::size_t expected_size = 1024) { buf_.reserve(expected_size); }

  KeyBytes& update(std::string_view text) {
    buf_.append(text);
    return *this;
  }
  KeyBytes& update(const kestrum_hash::ContentHash& h) {
    buf_.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
    return *this;
  }
  // One zero byte: the separator after tags and fields.
  KeyBytes& nul() {
    buf_.push_back('\0');
    return *this;
  }
  const std::string& bytes() const { return buf_; }
  kestrum_hash::ContentHash finalize() const { return kestrum_hash::hash_bytes(buf_); }

private:
  std::string buf_;
};

} // namespace kestrum_depgraph
