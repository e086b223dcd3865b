// Multimap tables as far as the engine handles every table generically: the stored form of a
// sub-tree value (kind 3 and the sub-tree's 32-byte root record; kind 1 holds no sub-tree), and
// verification, checksum recomputation and page walks that reach the sub-trees.
// Damaged content (an empty value, a kind other than 1 or 3, a kind-3 value under 33 bytes, an
// unknown page type) is a failed verification and `Corrupted` everywhere else.
// Threads: as for the tree walks; the recomputation runs on the write transaction's thread.
#pragma once

#include <array>

#include "vora/tree_store/btree_checksums.hpp"

namespace vora {

using tree_store::TreeRoot;

constexpr std::uint8_t kSubtreeValueKind = 3;
constexpr std::uint8_t kInlineValueKind = 1;
constexpr std::size_t kSubtreeValueSize = 33;

std::array<std::uint8_t, kSubtreeValueSize> subtree_value_bytes(const TreeRoot& root);

// The sub-tree roots named by the values of an outer leaf, in entry order; none for a branch.
std::expected<std::vector<TreeRoot>, StorageError>
subtree_roots_of_leaf(const tree_store::PageRef& page, const tree_store::TreeDescriptor& outer);

// The outer tree's widths (the table's key width, variable values) and a sub-tree's (the
// table's value width as key width, empty values).
tree_store::TreeDescriptor multimap_outer_widths(std::optional<std::size_t> key_width);
tree_store::TreeDescriptor multimap_subtree_widths(std::optional<std::size_t> value_width);

std::expected<bool, StorageError> verify_multimap_checksums(const std::optional<TreeRoot>& root,
                                                            std::optional<std::size_t> key_width,
                                                            std::optional<std::size_t> value_width,
                                                            tree_store::TransactionalMemory& mem);

// Sub-trees first (their new roots rewritten into the outer leaves in place), then the outer
// tree; returns the table's new root.
std::expected<std::optional<TreeRoot>, StorageError> recompute_multimap_checksums(
    const std::optional<TreeRoot>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, tree_store::TransactionalMemory& mem);

// Every outer page and every sub-tree page once.
std::expected<void, StorageError> for_each_multimap_page(
    const tree_store::TableParts& table, tree_store::TransactionalMemory& mem,
    const std::function<std::expected<void, StorageError>(tree_store::PageNumber)>& action);

} // namespace vora
