// One lock per key over a shared table, for answers that are slow to get (a tool asked a
// question): the work done for one key, even work that hangs, holds up only the callers asking
// for that same key. The table's own lock is held only to find or make a slot.
// Thread-safety: every member may be called from any thread; a slot's value is read and written
// only under the slot's own mutex, which blocks (use it from the blocking pool).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

namespace platform {

template <typename V> class KeyedSlots {
public:
  struct Slot {
    std::mutex mu;
    std::optional<V> value; // under `mu`
  };

  std::shared_ptr<Slot> slot(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& found = slots_[key];
    if (!found) found = std::make_shared<Slot>();
    return found;
  }

  // Forgets one key, or every key; a caller holding a slot keeps it, but nobody finds it again.
  void forget(const std::string& key) {
    std::lock_guard lock(mu_);
    slots_.erase(key);
  }
  void clear() {
    std::lock_guard lock(mu_);
    slots_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

private:
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace platform
