// Inside the B-tree engine: the tree check, and the mending of a tree whose
// writer stopped inside a write. Both run with the writer lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/btree/tree.h"
#include "shared/btree/tree_nodes.h"

namespace qz::btree {

// Walks the whole tree from the root: indices below the high-water (itself
// at most the capacity), counts 1..15, leaf flags 0 or 1, no journal, keys strictly
// ascending in key order across the tree, every leaf at one depth, no node
// reached twice, depth at most 64. `reached`, when given, gets one bit per
// node below the high-water, set for the nodes the tree reaches.
// `with_free_list`: also the free list: nodes below the high-water, none in
// the tree, none twice.
CheckReport check_tree(TreeHeader* h, const detail::Pool& pool, KeyOrder order,
                       std::vector<uint64_t>* reached = nullptr, bool with_free_list = true);

// The tree's version is odd and its writer gone: checks it; a tree that
// passes gets its entry count and free list rebuilt, one that fails the
// root kFailedRoot; the version is stepped even; one "quenzal: " line on
// standard error names the file (and the stopped writer's pid, when known).
void mend_tree(TreeHeader* h, const detail::Pool& pool, KeyOrder order, const std::string& path, uint32_t holder);

}  // namespace qz::btree
