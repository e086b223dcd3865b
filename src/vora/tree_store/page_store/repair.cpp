/*
 * Rebuilds allocator state in a fixed order: settle on a commit slot whose trees verify, mark each
 * page the walker reports, then commit the same roots as a new transaction. The gate is asked
 * before the slot swap and before each marking walk. A refusal is a successful result holding no
 * roots, which keeps it apart from an error.
 */
#include "vora/tree_store/page_store/repair.hpp"

namespace vora::tree_store::page_store {

// The gate here always agrees, so the inner optional is always filled and the double dereference
// is valid.
std::expected<CommitRoots, StorageError> repair_allocators(TransactionalMemory& mem,
                                                           ReachablePages& walker) {
  auto repaired = repair_allocators(mem, walker, [](RepairStep) { return true; });
  if (!repaired) return std::unexpected(repaired.error());
  return **repaired;
}

std::expected<std::optional<CommitRoots>, StorageError>
repair_allocators(TransactionalMemory& mem, ReachablePages& walker, const RepairGate& gate) {
  const auto stopped = std::optional<CommitRoots>();
  auto verified = walker.verify(mem);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) {
    if (mem.used_two_phase())
      return std::unexpected(
          StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    const auto all_corrupted = std::unexpected(
        StorageError::corrupted("Failed to repair database. All roots are corrupted"));
    // A slot that failed its checksum is no fallback: its roots would verify as whatever they
    // now say (an absent data root verifies trivially, and the repair would commit it).
    if (!gate(RepairStep::SwapSlot)) return stopped;
    if (!mem.swap_primary_slot()) return all_corrupted;
    // The second verification must judge the other slot by what the file holds, not by pages
    // cached during the failed attempt.
    mem.clear_read_cache();
    verified = walker.verify(mem);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return all_corrupted;
  }
  if (!gate(RepairStep::MarkPages)) return stopped;
  mem.begin_repair();
  // Both walks share this visitor; an error from marking ends the walk and the repair.
  const PageVisitor mark = [&](PageNumber page) { return mem.mark_page_allocated(page); };
  if (auto walked = walker.for_each_page_in(mem, WalkPart::DataAndFreed, mark); !walked)
    return std::unexpected(walked.error());
  if (!gate(RepairStep::MarkSystemPages)) return stopped;
  if (auto walked = walker.for_each_page_in(mem, WalkPart::System, mark); !walked)
    return std::unexpected(walked.error());
  // Ends the rebuild only after both walks, when the data, freed and system pages have all been
  // marked.
  if (auto ended = mem.end_repair(); !ended) return std::unexpected(ended.error());
  mem.clear_read_cache();

  // Read after any slot swap, so these are the roots of the slot that verified.
  const CommitRoots roots{mem.get_data_root(), mem.get_system_root(), mem.get_freed_root()};
  auto last = mem.get_last_committed_transaction_id();
  if (!last) return std::unexpected(last.error());
  // If the last committed id is 41, the repair commits as 42.
  if (auto c = mem.commit(roots, *last + 1, SyncMode::Full, CommitProtocol::TwoPhase); !c)
    return std::unexpected(c.error());
  return std::optional(roots);
}

} // namespace vora::tree_store::page_store
