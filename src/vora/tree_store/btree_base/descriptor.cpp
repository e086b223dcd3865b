/*
 * Builds the errors for damaged tree pages; `too_deep` passes its text through `corrupted_page`,
 * so both name the page the same way.
 */
#include "vora/tree_store/btree_base/descriptor.hpp"

#include <fmt/format.h>

namespace vora::tree_store {

StorageError corrupted_page(PageNumber page, std::string_view detail) {
  return StorageError::corrupted(fmt::format("page {} corrupted: {}", page.text(), detail));
}

StorageError too_deep(PageNumber page) {
  return corrupted_page(
      page, fmt::format("tree deeper than {} levels (a child record loops)", kMaxTreeDepth));
}

} // namespace vora::tree_store
