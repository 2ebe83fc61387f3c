/*
 * Verifies a shared B-tree by walking it in key order, and puts its bookkeeping right after a
 * writer stopped part way. The walk keeps its own stack of frames and marks the nodes it meets in
 * a bitmap, which the free-list check then uses to catch a node that is both linked and free.
 * Mending runs the same walk without the free-list check and derives a new list from the bitmap.
 * The version is stepped last, once the other header words are in place.
 */
#include "shared/btree/tree_mend.h"

#include <cstdio>
#include <memory>

#include "shared/services/layout.h"

namespace qz::btree {

using detail::Pool;

namespace {

// One node on the path from the root to where the walk stands. An internal node's frame is resumed
// after each child's subtree, and `next` says where to go on.
struct Frame {
  uint32_t node;
  uint32_t next;  // the child slot to walk next
  uint32_t depth;
};

// Sets bit i and returns its former value: node 70 is bit 6 of word 1. Nothing here checks the
// range, so callers compare i with the high-water first.
bool test_and_set(std::vector<uint64_t>& bits, uint32_t i) {
  uint64_t& word = bits[i / 64];
  const uint64_t bit = uint64_t{1} << (i % 64);
  const bool was = (word & bit) != 0;
  word |= bit;
  return was;
}

// The free list: nodes below the high-water, none of them in the tree, none
// twice. False (with the fault in the report) when it is not.
bool free_list_sound(TreeHeader* h, const Pool& pool, uint32_t high_water, const std::vector<uint64_t>& in_tree,
                     CheckReport& report) {
  std::vector<uint64_t> listed(in_tree.size(), 0);
  for (uint32_t i = shared_word(h->free_head).load(std::memory_order_acquire); i != kNoNode;
       i = pool.child(pool.at(i), 0)) {
    // Must come before i indexes the bitmaps, and before the loop step reads node i's child slot 0
    // as the link.
    if (i >= high_water) {
      report.fault = "the free list holds node " + std::to_string(i) + ", outside the nodes handed out";
      return false;
    }
    if ((in_tree[i / 64] >> (i % 64)) & 1) {
      report.fault = "node " + std::to_string(i) + " is both free and in the tree";
      return false;
    }
    // Ends a circular list: the loop takes at most high_water steps before a node repeats.
    if (test_and_set(listed, i)) {
      report.fault = "the free list goes round at node " + std::to_string(i);
      return false;
    }
  }
  return true;
}

}  // namespace

CheckReport check_tree(TreeHeader* h, const Pool& pool, KeyOrder order, std::vector<uint64_t>* reached,
                       bool with_free_list) {
  CheckReport report;
  const uint32_t root = shared_word(h->root).load(std::memory_order_acquire);
  const uint32_t high_water = shared_word(h->high_water).load(std::memory_order_acquire);
  // Later checks compare indexes with the high-water alone, so it must itself lie within the pool.
  if (high_water > pool.capacity) {
    report.fault = "the high-water " + std::to_string(high_water) + " is past the capacity";
    return report;
  }
  // One bit per node, rounded up to whole words: 65 nodes take 2. The sum is done in 64 bits so
  // that it cannot wrap.
  std::vector<uint64_t> seen((uint64_t{high_water} + 63) / 64, 0);
  if (root == kNoNode) {
    if (with_free_list && !free_list_sound(h, pool, high_water, seen, report)) return report;
    report.passed = true;
    if (reached != nullptr) *reached = std::move(seen);
    return report;
  }
  if (root >= high_water) {
    report.fault = "the root " + std::to_string(root) + " lies outside the nodes handed out";
    return report;
  }
  const uint64_t ks = pool.s.key_size;
  // Two key buffers in one allocation; take_key swaps the pointers instead of copying the key it
  // keeps.
  std::vector<uint8_t> keys(2 * ks);
  uint8_t* previous = keys.data();
  uint8_t* current = keys.data() + ks;
  bool have_previous = false;
  int64_t leaf_depth = -1;
  uint64_t entries = 0;
  uint64_t nodes = 1;

  // Takes the key at slot j of n in order: strictly above the one before.
  auto take_key = [&](uint8_t* n, uint32_t j) {
    detail::copy_out(current, pool.key(n, j), ks);
    // An equal key fails as well, so a duplicate counts as out of order.
    if (have_previous && detail::compare_private(order, previous, current, ks) >= 0) return false;
    std::swap(previous, current);
    have_previous = true;
    ++entries;
    return true;
  };
  // A node first met: its count and flag.
  auto node_fault = [&](uint32_t x) -> std::string {
    uint8_t* n = pool.at(x);
    // The unclamped count, because Pool::count would hide one above kMaxKeys.
    const uint16_t count = Pool::raw_count(n);
    if (count == 0 || count > kMaxKeys) return "node " + std::to_string(x) + " has " + std::to_string(count) + " entries";
    if (Pool::leaf_flag(n) > 1) return "node " + std::to_string(x) + " has a leaf flag of " + std::to_string(Pool::leaf_flag(n));
    if (Pool::change_byte(n) != 0) return "node " + std::to_string(x) + " holds an unfinished change";
    return {};
  };

  test_and_set(seen, root);
  if (auto fault = node_fault(root); !fault.empty()) {
    report.fault = fault;
    return report;
  }
  std::vector<Frame> stack;
  stack.push_back({root, 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    uint8_t* n = pool.at(f.node);
    const uint32_t count = Pool::count(n);
    if (Pool::leaf(n)) {
      if (leaf_depth < 0) leaf_depth = f.depth;
      if (leaf_depth != static_cast<int64_t>(f.depth)) {
        report.fault = "leaves lie at depths " + std::to_string(leaf_depth) + " and " + std::to_string(f.depth);
        return report;
      }
      for (uint32_t j = 0; j < count; ++j) {
        if (!take_key(n, j)) {
          report.fault = "keys out of order in node " + std::to_string(f.node);
          return report;
        }
      }
      stack.pop_back();
      continue;
    }
    // An internal node with count keys has count + 1 children. With 2 keys the visits run child 0,
    // key 0, child 1, key 1, child 2, and the frame is popped when next is 3.
    if (f.next > count) {
      stack.pop_back();
      continue;
    }
    // Key next − 1 comes after the subtree of child next − 1.
    if (f.next > 0 && !take_key(n, f.next - 1)) {
      report.fault = "keys out of order at node " + std::to_string(f.node);
      return report;
    }
    const uint32_t c = pool.child(n, f.next);
    const uint32_t depth = f.depth + 1;
    // Advanced before the child is pushed, so that the frame resumes with the key that follows
    // this child.
    ++f.next;
    if (c >= high_water) {
      report.fault = "node " + std::to_string(stack.back().node) + " links to " +
                     (c == kNoNode ? std::string("no node") : "node " + std::to_string(c)) + " outside the tree";
      return report;
    }
    // Catches cycles as well as shared children, so no node is pushed twice and the walk ends.
    if (test_and_set(seen, c)) {
      report.fault = "node " + std::to_string(c) + " is reached twice";
      return report;
    }
    if (depth >= kMaxDepth) {
      report.fault = "the tree is deeper than " + std::to_string(kMaxDepth) + " levels";
      return report;
    }
    if (auto fault = node_fault(c); !fault.empty()) {
      report.fault = fault;
      return report;
    }
    ++nodes;
    stack.push_back({c, 0, depth});  // `f` is not used past this point
  }
  report.entries = entries;
  report.reachable = nodes;
  if (with_free_list && !free_list_sound(h, pool, high_water, seen, report)) return report;
  report.passed = true;
  if (reached != nullptr) *reached = std::move(seen);
  return report;
}

void mend_tree(TreeHeader* h, const Pool& pool, KeyOrder order, const std::string& path, uint32_t holder) {
  std::vector<uint64_t> reached;
  // The free list is rebuilt, whatever state the writer left it in.
  const CheckReport report = check_tree(h, pool, order, &reached, false);
  const std::string who = holder != 0 ? "process " + std::to_string(holder) : "a writer";
  std::string line;
  if (report.passed) {
    // Every node handed out that the tree does not reach is free again, the
    // lowest first.
    const uint32_t high_water = shared_word(h->high_water).load(std::memory_order_relaxed);
    uint32_t head = kNoNode;
    // Going down makes the lowest free node the head. With a high-water of 5 and nodes 0 and 2
    // reached, 4 is linked first, then 3, then 1, giving the list 1, 3, 4.
    for (uint32_t i = high_water; i-- > 0;) {
      if ((reached[i / 64] >> (i % 64)) & 1) continue;
      pool.set_child(pool.at(i), 0, head);
      head = i;
    }
    // Stored after the links, with release order, so that whoever acquires the head also sees
    // them.
    shared_word(h->free_head).store(head, std::memory_order_release);
    shared_word(h->entries).store(report.entries, std::memory_order_release);
    line = "quenzal: the B-tree file " + path + " was left mid-write by " + who +
           " that stopped; its tree passed the check and was mended (" + std::to_string(report.entries) +
           " entries)\n";
  } else {
    // Only the root is replaced here; the nodes, the entry count and the free list stay as the
    // writer left them.
    shared_word(h->root).store(kFailedRoot, std::memory_order_release);
    line = "quenzal: the B-tree file " + path + " was left mid-write by " + who + " that stopped, and its tree fails the check (" +
           report.fault + "); every call but clear answers LayoutMismatch\n";
  }
  // Comes after the stores of either branch: a reader that acquires the new version also sees the
  // mended header or the failed root.
  shared_word(h->version).fetch_add(1, std::memory_order_release);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qz::btree
