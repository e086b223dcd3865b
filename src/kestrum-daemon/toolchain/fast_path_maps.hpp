// The two maps of the fast paths of compile requests, as the daemon keeps them between requests:
// a verified context key -> the artifact it was last verified to produce, and a request
// fingerprint -> what that request was answered for. Deciding from them is the pipeline's.
// Thread-safety: both are concurrent maps, usable from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-fscache/file_identity.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_core::NormalizedPath;

// Value of `verified_contexts`: the artifact a context key was last verified to produce.
struct FastKeyEntry {
  std::string artifact_key; // 64 lower-case hex digits, a key of `artifacts_map`
  std::chrono::steady_clock::time_point checked_at;
  // The change-journal clock the verifying request validated its inputs against.
  std::uint64_t clock = 0;
  // The compiler, its assembler and what chose a rustc toolchain, as the context key saw them.
  std::vector<kestrum_fscache::FileIdentity> tools{};
  // The count of watch armings read before `clock`: a directory armed after it did not watch the
  // inputs while they were hashed, and vouches for none of them.
  std::uint64_t armed_by = 0;
};

// Value of `request_map`: what the request with that fingerprint was answered for.
struct RequestEntry {
  NormalizedPath source;
  NormalizedPath output;
  kestrum_hash::ContentHash context_key;
  // The compiler and the places its lookup passed over, as this request's own context saw them:
  // the context's entry may come from a request that reached the same compiler along another PATH,
  // whose earlier directories it never looked at.
  std::vector<kestrum_fscache::FileIdentity> tools{};
};

using FastKeyMap = platform::ConcurrentMap<kestrum_hash::ContentHash, FastKeyEntry>;
using RequestMap = platform::ConcurrentMap<kestrum_hash::ContentHash, RequestEntry>;

} // namespace kestrum_daemon::toolchain
