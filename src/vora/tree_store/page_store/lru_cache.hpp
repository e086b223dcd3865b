// A second-chance (clock) approximation of LRU keyed by file offset. Not synchronised: the
// caller holds a lock around every call (`get` only needs a shared lock, since the accessed mark
// is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vora::tree_store::page_store {

template <class V> class LruCache {
public:
  // Marks the entry accessed; the eviction queue is not touched.
  const V* get(std::uint64_t key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  V* get_mut(std::uint64_t key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  // A present key keeps its place in the queue and loses its accessed mark.
  std::optional<V> insert(std::uint64_t key, V value) {
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      std::optional<V> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.accessed.store(false, std::memory_order_relaxed);
      return old;
    }
    entries_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  std::optional<V> remove(std::uint64_t key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second.value));
    entries_.erase(it);
    // Keep the queue from growing without bound with keys that are gone.
    if (queue_.size() > 2 * entries_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const auto front = queue_.front();
        queue_.pop_front();
        if (const auto e = entries_.find(front); e != entries_.end()) {
          e->second.accessed.store(false, std::memory_order_relaxed);
          queue_.push_back(front);
        }
      }
    }
    return out;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_victim() {
    while (!queue_.empty()) {
      if (entries_.empty()) {
        queue_.clear();
        return std::nullopt;
      }
      const auto key = queue_.front();
      queue_.pop_front();
      const auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      bool expected = true;
      if (it->second.accessed.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, V> out(key, std::move(it->second.value));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  std::size_t len() const { return entries_.size(); }

  // Visits every entry in the map's own order.
  template <class F> void for_each(F&& f) {
    for (auto& [key, entry] : entries_) f(key, entry.value);
  }

  void clear() {
    entries_.clear();
    queue_.clear();
  }

private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> accessed{false};
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::deque<std::uint64_t> queue_;
};

} // namespace vora::tree_store::page_store
