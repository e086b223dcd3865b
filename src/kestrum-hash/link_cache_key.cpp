/*
 * Collects what identifies a link and hashes it into one key. Each call consumes the builder and
 * returns it by move, so calls chain on a temporary. Arguments and inputs count in call order;
 * variables are sorted by name, so the order of env and link_env calls matters only when they set
 * the same name.
 */
#include "kestrum-hash/link_cache_key.hpp"

#include <algorithm>
#include <string>

#include "platform/panic.hpp"

namespace kestrum_hash {

LinkCacheKeyBuilder LinkCacheKeyBuilder::tool_hash(const ContentHash& h) && {
  tool_ = h;
  return std::move(*this);
}

LinkCacheKeyBuilder LinkCacheKeyBuilder::arg(std::string_view a) && {
  args_.emplace_back(a);
  return std::move(*this);
}

LinkCacheKeyBuilder LinkCacheKeyBuilder::env(std::string_view name, std::string_view value) && {
  env_.insert_or_assign(std::string(name), std::string(value));
  return std::move(*this);
}

LinkCacheKeyBuilder
LinkCacheKeyBuilder::link_env(std::span<const std::pair<std::string, std::string>> request_env) && {
  // Other names are skipped, so a different HOME in the request leaves the key unchanged.
  for (const auto& [name, value] : request_env) {
    if (std::find(kLinkEnvNames.begin(), kLinkEnvNames.end(), name) != kLinkEnvNames.end())
      env_.insert_or_assign(name, value);
  }
  return std::move(*this);
}

LinkCacheKeyBuilder LinkCacheKeyBuilder::input(const ContentHash& h) && {
  inputs_.push_back(h);
  return std::move(*this);
}

ContentHash LinkCacheKeyBuilder::build() && {
  StreamHasher hasher;
  hasher.update(std::string_view("kestrum-link-key-v2"));
  KESTRUM_INVARIANT(tool_.has_value(), "tool hash is required");
  hasher.update(*tool_);
  // The counts keep an argument "PATH=/b" apart from the variable PATH=/b.
  hasher.update(std::to_string(args_.size())).nul();
  // The zero byte keeps "ab", "c" apart from "a", "bc".
  for (const std::string& a : args_) hasher.update(a).nul();
  hasher.update(std::to_string(env_.size())).nul();
  for (const auto& [name, value] : env_) hasher.update(name).update("=").update(value).nul();
  KESTRUM_INVARIANT(!inputs_.empty(), "at least one input hash is required");
  // Fixed-size hashes at the end need neither count nor separator.
  for (const ContentHash& h : inputs_) hasher.update(h);
  return hasher.finalize();
}

} // namespace kestrum_hash
