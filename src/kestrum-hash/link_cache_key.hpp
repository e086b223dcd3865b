// LinkCacheKeyBuilder: the inputs of one link cache key (tool hash, key arguments, environment
// entries in name order, input hashes) and the key built from them. Used by value: each adding
// operation returns the builder. A builder belongs to one thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum-hash/content_hash.hpp"

namespace kestrum_hash {

// The variables that change which programs and libraries a link finds (the driver's search for
// the linker and its libraries, the run path it writes).
inline constexpr std::array<std::string_view, 5> kLinkEnvNames = {
    "PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH", "LD_RUN_PATH"};

class LinkCacheKeyBuilder {
public:
  LinkCacheKeyBuilder tool_hash(const ContentHash& h) &&;
  LinkCacheKeyBuilder arg(std::string_view a) &&;
  LinkCacheKeyBuilder env(std::string_view name, std::string_view value) &&;
  // Adds every `kLinkEnvNames` variable the request environment sets (the last value given for
  // a name counts, as in the tool's environment); an unset variable adds nothing.
  LinkCacheKeyBuilder link_env(std::span<const std::pair<std::string, std::string>> request_env) &&;
  LinkCacheKeyBuilder input(const ContentHash& h) &&;

  // BLAKE3 of "kestrum-link-key-v2" (no NUL), the tool hash, the number of arguments in decimal
  // and a zero byte, each argument followed by a zero byte, the number of environment entries
  // and a zero byte, each entry as "name=value" followed by a zero byte in name order, then the
  // input hashes in the order added (32 bytes each). Without a tool hash or without any input
  // this is a broken invariant of the caller (KESTRUM_INVARIANT).
  ContentHash build() &&;

private:
  std::optional<ContentHash> tool_;
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> env_; // bytewise ascending by name
  std::vector<ContentHash> inputs_;
};

} // namespace kestrum_hash
