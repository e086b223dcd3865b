// The B-tree's page layer in one include: the tree descriptor, leaf and branch pages with their
// builders and checksums, the in-place page mutators and the value guards. Each header states
// its own thread-safety contract: views over read-only pages are shared freely, builders,
// mutators and guards belong to the single write-transaction thread.
#pragma once

#include "vora/tree_store/btree_base/branch.hpp"
#include "vora/tree_store/btree_base/descriptor.hpp"
#include "vora/tree_store/btree_base/leaf.hpp"
#include "vora/tree_store/btree_base/page_mutators.hpp"
#include "vora/tree_store/btree_base/value_guard.hpp"
