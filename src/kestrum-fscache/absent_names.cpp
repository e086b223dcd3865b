/*
 * Keeps missing names in a map from directory to name set, beside a running count and an epoch
 * that rises when names are forgotten. A put compares the caller's epoch before and after its
 * insert and withdraws the name if it moved, so no lock has to span the epoch and the map.
 */
#include "kestrum-fscache/absent_names.hpp"

#include "kestrum-core/path_util.hpp"

namespace kestrum_fscache {

namespace pu = kestrum_core::path_util;

namespace {
// The memory's sets are looked up by absl's own view type.
absl::string_view view(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}
} // namespace

bool AbsentNames::absent(const std::string& dir, std::string_view name,
                         std::uint64_t arming) const {
  return dirs_
      .read(dir, [&](const Names& n) { return n.arming == arming && n.names.contains(view(name)); })
      .value_or(false);
}

bool AbsentNames::put(const std::string& dir, std::string_view name, std::uint64_t arming,
                      std::uint64_t epoch) {
  if (epoch_.load(std::memory_order_seq_cst) != epoch) return false;
  if (count_.load(std::memory_order_relaxed) >= kCapacity) {
    // Emptying the memory also raises the epoch, which makes this caller's own look out of date.
    forget_all();
    return false;
  }
  enum class Kept : std::uint8_t { Added, Held, Refused };
  const auto add = [&](Names& n) {
    // With 8 held, a put under 7 is refused; with 7 held, a put under 8 clears the set, then adds
    // its name.
    if (n.arming > arming) return Kept::Refused;
    if (n.arming < arming) {
      // Found under an earlier watch of the directory, which may have missed what came after it.
      count_.fetch_sub(static_cast<std::int64_t>(n.names.size()), std::memory_order_seq_cst);
      n.names.clear();
      n.arming = arming;
    }
    return n.names.emplace(std::string(name)).second ? Kept::Added : Kept::Held;
  };
  std::optional<Kept> kept = dirs_.write(dir, add);
  if (!kept) {
    Names fresh{arming, {std::string(name)}};
    // A failed insert means another thread added the directory meanwhile, so the same rules run on
    // its entry; if that is gone again, nothing is kept.
    kept = dirs_.try_insert(dir, std::move(fresh)) ? std::optional(Kept::Added)
                                                   : dirs_.write(dir, add);
  }
  if (!kept || *kept == Kept::Refused) return false;
  // The name is already visible here, so a concurrent removal may subtract it first and take the
  // signed count below zero for a moment.
  if (*kept == Kept::Added) count_.fetch_add(1, std::memory_order_seq_cst);
  // Checked again after the insert: a `forget` running meanwhile may have missed the new name.
  if (epoch_.load(std::memory_order_seq_cst) == epoch) return true;
  erase(dir, name, arming);
  return false;
}

void AbsentNames::erase(const std::string& dir, std::string_view name, std::uint64_t arming) {
  dirs_.write(dir, [&](Names& n) {
    if (n.arming != arming) return;
    if (const auto it = n.names.find(view(name)); it != n.names.end()) {
      n.names.erase(it);
      count_.fetch_sub(1, std::memory_order_seq_cst);
    }
  });
}

void AbsentNames::forget(std::span<const kestrum_core::NormalizedPath> changed) {
  if (changed.empty()) return;
  // Counted first: a look taken before this call can no longer be kept by `put`.
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) <= 0) return;
  for (const auto& p : changed) {
    // For /p/src/sub this drops the set kept for that directory; the steps below drop the name sub
    // from the set of /p/src.
    if (const auto gone = dirs_.remove(p.path()))
      count_.fetch_sub(static_cast<std::int64_t>(gone->names.size()), std::memory_order_seq_cst);
    const auto parent = pu::parent(p.path());
    const auto name = pu::file_name(p.path());
    if (!parent || !name) continue;
    dirs_.write(std::string(*parent), [&](Names& n) {
      if (const auto it = n.names.find(view(*name)); it != n.names.end()) {
        n.names.erase(it);
        count_.fetch_sub(1, std::memory_order_seq_cst);
      }
    });
  }
}

void AbsentNames::forget_all() {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  std::int64_t removed = 0;
  dirs_.retain([&](const std::string&, Names& n) {
    removed += static_cast<std::int64_t>(n.names.size());
    return false;
  });
  // Subtracted rather than set to zero, because a concurrent put may have counted a new name
  // since.
  count_.fetch_sub(removed, std::memory_order_seq_cst);
}

} // namespace kestrum_fscache
