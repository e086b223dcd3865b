// ConcurrentMap: the sharded hash map behind every map that the daemon's tasks share.
//
// The map is split into shards, each a flat hash table behind its own reader-writer lock. The
// shard count is the smallest power of two not below four times the processor count. Keys are
// hashed with a random 64-bit seed drawn when the map is built, so outside input cannot pick
// keys that pile into one shard or one probe chain. Keys need `AbslHashValue` (strings, integers,
// `NormalizedPath`, `ContentHash` and tuples of them have it) and `operator==`.
//
// Thread-safety: every operation may be called from any thread at any time. An operation holds
// exactly one shard lock at a time, never two: whole-map operations (iteration, retain, size,
// clear) visit the shards one after another, so they see no single consistent moment of the
// whole map. A callback given to `read`, `write`, `for_each`, `for_each_mut` or `retain` runs
// under its shard's lock: keep it short, never block in it on other tasks, and never call the
// same map from it (that would need a second lock of the same map; it is caught and panics
// instead of deadlocking). Values are copied out by `get`; `read` avoids the copy.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "platform/panic.hpp"
#include "platform/random.hpp"

namespace platform {

// What an iteration callback answers to go on or to stop early. A callback returning void visits
// everything.
enum class Visit { Continue, Stop };

// The smallest power of two not below four times the processor count (at least 4).
inline std::size_t default_shard_count() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(std::size_t{4} * cpus);
}

namespace concurrent_map_detail {

// The map a thread holds a shard lock of, to catch re-entry from a callback.
inline thread_local const void* held_map = nullptr;

class HeldGuard {
public:
  explicit HeldGuard(const void* map) : previous_(held_map) {
    KESTRUM_INVARIANT(previous_ != map, "concurrent map used again from one of its own callbacks");
    held_map = map;
  }
  ~HeldGuard() { held_map = previous_; }
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;

private:
  const void* previous_;
};

template <typename K> struct Seeded {
  std::uint64_t seed;
  const K& key;
  template <typename H> friend H AbslHashValue(H h, const Seeded& s) {
    return H::combine(std::move(h), s.seed, s.key);
  }
};

// A key with its hash already computed: the shard choice and the table probe share one hash.
template <typename K> struct Prehashed {
  const K& key;
  std::size_t hash;
};

template <typename K> struct Hasher {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(const K& k) const { return absl::Hash<Seeded<K>>{}(Seeded<K>{seed, k}); }
  std::size_t operator()(const Prehashed<K>& p) const { return p.hash; }
};

template <typename K> struct Equal {
  using is_transparent = void;
  bool operator()(const K& a, const K& b) const { return a == b; }
  bool operator()(const Prehashed<K>& a, const K& b) const { return a.key == b; }
  bool operator()(const K& a, const Prehashed<K>& b) const { return a == b.key; }
};

// Result of a callback run on one entry: whether the entry was there, plus the callback's value.
template <typename R> using Found = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

template <typename F, typename... A> Visit visit_result(F& f, A&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    std::invoke(f, std::forward<A>(args)...);
    return Visit::Continue;
  } else {
    return std::invoke(f, std::forward<A>(args)...);
  }
}

} // namespace concurrent_map_detail

template <typename K, typename V> class ConcurrentMap {
  using Hasher = concurrent_map_detail::Hasher<K>;
  using Equal = concurrent_map_detail::Equal<K>;
  using Prehashed = concurrent_map_detail::Prehashed<K>;
  using Table = absl::flat_hash_map<K, V, Hasher, Equal>;

  struct alignas(64) Shard {
    mutable std::shared_mutex lock;
    Table table;
  };

public:
  // `shard_count` is rounded up to a power of two; the default suits the machine.
  explicit ConcurrentMap(std::size_t shard_count = default_shard_count())
      : hasher_{random_u64()}, count_(std::bit_ceil(std::max<std::size_t>(1, shard_count))),
        shift_(count_ == 1 ? 0 : 64 - std::countr_zero(count_)),
        shards_(std::make_unique<Shard[]>(count_)) {
    for (std::size_t i = 0; i < count_; ++i) shards_[i].table = Table(0, hasher_, Equal{});
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::size_t shard_count() const { return count_; }

  // Inserts or replaces; returns the value that was replaced, if any.
  std::optional<V> insert(K key, V value) {
    const std::size_t h = hasher_(key);
    Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::unique_lock lock(shard.lock);
    auto it = shard.table.find(Prehashed{key, h});
    if (it != shard.table.end()) return std::exchange(it->second, std::move(value));
    emplace(shard.table, std::move(key), std::move(value), h);
    return std::nullopt;
  }

  // Inserts only when the key is absent; returns whether it inserted.
  bool try_insert(K key, V value) {
    const std::size_t h = hasher_(key);
    Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::unique_lock lock(shard.lock);
    if (shard.table.contains(Prehashed{key, h})) return false;
    emplace(shard.table, std::move(key), std::move(value), h);
    return true;
  }

  // A copy of the value.
  std::optional<V> get(const K& key) const {
    std::optional<V> out;
    read(key, [&](const V& v) { out = v; });
    return out;
  }

  bool contains(const K& key) const {
    const std::size_t h = hasher_(key);
    const Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::shared_lock lock(shard.lock);
    return shard.table.contains(Prehashed{key, h});
  }

  // Removes the entry; returns its value, if there was one.
  std::optional<V> remove(const K& key) {
    const std::size_t h = hasher_(key);
    Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::unique_lock lock(shard.lock);
    auto it = shard.table.find(Prehashed{key, h});
    if (it == shard.table.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    shard.table.erase(it);
    return out;
  }

  // Removes the entry when pred(const V&) holds for it, under one write lock; returns the value
  // removed, if any.
  template <typename P> std::optional<V> remove_if(const K& key, P&& pred) {
    const std::size_t h = hasher_(key);
    Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::unique_lock lock(shard.lock);
    auto it = shard.table.find(Prehashed{key, h});
    if (it == shard.table.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    shard.table.erase(it);
    return out;
  }

  // Calls f(const V&) under the shard's read lock. Returns whether the key was there (f returning
  // void) or f's result when it was.
  template <typename F> auto read(const K& key, F&& f) const {
    using R = std::invoke_result_t<F&, const V&>;
    const std::size_t h = hasher_(key);
    const Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::shared_lock lock(shard.lock);
    auto it = shard.table.find(Prehashed{key, h});
    return call_found<R>(it != shard.table.end(), f, [&]() -> const V& { return it->second; });
  }

  // Calls f(V&) under the shard's write lock; the same result as `read`.
  template <typename F> auto write(const K& key, F&& f) {
    using R = std::invoke_result_t<F&, V&>;
    const std::size_t h = hasher_(key);
    Shard& shard = shard_for(h);
    concurrent_map_detail::HeldGuard held(this);
    std::unique_lock lock(shard.lock);
    auto it = shard.table.find(Prehashed{key, h});
    return call_found<R>(it != shard.table.end(), f, [&]() -> V& { return it->second; });
  }

  // Calls f(const K&, const V&) for every entry, shard by shard under each read lock. f may
  // return `Visit::Stop` to end the walk early.
  template <typename F> void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Shard& shard = shards_[i];
      concurrent_map_detail::HeldGuard held(this);
      std::shared_lock lock(shard.lock);
      for (const auto& [k, v] : shard.table)
        if (concurrent_map_detail::visit_result(f, k, v) == Visit::Stop) return;
    }
  }

  // Calls f(const K&, V&) for every entry, shard by shard under each write lock.
  template <typename F> void for_each_mut(F&& f) {
    for (std::size_t i = 0; i < count_; ++i) {
      Shard& shard = shards_[i];
      concurrent_map_detail::HeldGuard held(this);
      std::unique_lock lock(shard.lock);
      for (auto& [k, v] : shard.table)
        if (concurrent_map_detail::visit_result(f, k, v) == Visit::Stop) return;
    }
  }

  // Keeps the entries for which keep(const K&, V&) is true, shard by shard under each write
  // lock; returns how many entries this call removed.
  template <typename F> std::size_t retain(F&& keep) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Shard& shard = shards_[i];
      concurrent_map_detail::HeldGuard held(this);
      std::unique_lock lock(shard.lock);
      for (auto it = shard.table.begin(); it != shard.table.end();) {
        if (std::invoke(keep, std::as_const(it->first), it->second)) {
          ++it;
        } else {
          shard.table.erase(it++);
          ++removed;
        }
      }
    }
    return removed;
  }

  // The sum of the shard sizes, each read under its own lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      concurrent_map_detail::HeldGuard held(this);
      std::shared_lock lock(shards_[i].lock);
      n += shards_[i].table.size();
    }
    return n;
  }

  bool empty() const {
    for (std::size_t i = 0; i < count_; ++i) {
      concurrent_map_detail::HeldGuard held(this);
      std::shared_lock lock(shards_[i].lock);
      if (!shards_[i].table.empty()) return false;
    }
    return true;
  }

  // Removes every entry, shard by shard.
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      concurrent_map_detail::HeldGuard held(this);
      std::unique_lock lock(shards_[i].lock);
      shards_[i].table.clear();
    }
  }

private:
  std::size_t index(std::size_t h) const {
    // The table probes with the low bits of the hash; the shard takes the high ones.
    return shift_ == 0 ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(h) >> shift_);
  }
  Shard& shard_for(std::size_t h) const { return shards_[index(h)]; }

  static void emplace(Table& table, K&& key, V&& value, std::size_t h) {
    table.lazy_emplace(Prehashed{key, h}, [&](const typename Table::constructor& ctor) {
      ctor(std::move(key), std::move(value));
    });
  }

  template <typename R, typename F, typename Get>
  static concurrent_map_detail::Found<R> call_found(bool found, F& f, Get&& entry) {
    if constexpr (std::is_void_v<R>) {
      if (found) std::invoke(f, entry());
      return found;
    } else {
      if (!found) return std::nullopt;
      return std::optional<R>(std::invoke(f, entry()));
    }
  }

  Hasher hasher_;
  std::size_t count_;
  int shift_;
  std::unique_ptr<Shard[]> shards_;
};

} // namespace platform
