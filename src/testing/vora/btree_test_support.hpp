// Test helper: the in-memory tree fixture of btree_test_tree.hpp with its structural check
// reported as test failures. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include "testing/vora/btree_test_tree.hpp"

namespace vora::tree_store::testing {

inline void check_tree(TreeDb& db) {
  for (const auto& problem : structure_problems(db)) ADD_FAILURE() << problem;
}

} // namespace vora::tree_store::testing
