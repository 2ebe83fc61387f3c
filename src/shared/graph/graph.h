// The graph: a directed graph of numbered nodes and edges, each carrying a
// u64, in two slot pool files (path.nodes.bin, path.edges.bin) that every
// process maps.
//
// Node record (16 bytes): u64 value, u32 first edge (0xFFFFFFFF: none), u32
// out-degree. Edge record: u64 value, u32 target, u32 next edge of the same
// source (older; 0xFFFFFFFF ends the list). A node's edges are a list,
// newest first. Node and edge numbers are slot indexes; nodes are never
// removed; a removed edge's slot is the next one handed out.
//
// Both files: the pools' header (tag APRG, slot count N, slot size 16, free
// head, data offset 64 + 4N unrounded, alignment 8, user tag 0), next-free
// links at 64, slots from 64 + 4N; 64 + 20N bytes. The node file's reserved
// header bytes 48..59 hold the writer lock: the holder's pid, then the
// source and the edge of its change (the edge's top two bits the step it
// reached), so the next taker can finish what a dead holder left.
//
// Changes to one node's list:
//   add_edge    writes the new edge {value, target, next = first}, then
//               swaps the node's {first edge, out-degree} word to {new edge,
//               degree + 1} in one compare-and-swap, rewriting next and
//               retrying when another add got there first: concurrent adds
//               all land, lock-free. With an odd node count the data offset
//               is 4 mod 8 and that word straddles an 8-byte boundary, where
//               no 64-bit atomic is possible: such a graph's adds take the
//               writer lock instead.
//   remove_edge takes the writer lock (a bounded wait; a dead holder's
//               change is finished by the next taker), unlinks the edge,
//               lowers the out-degree and gives the slot back.
// Readers take nothing and may see a list in the middle of a change; every
// walk stops after max_edges steps. Record fields are relaxed atomic words
// (a u64 at a 4 mod 8 address as two u32 halves), never plain accesses.
//
// A node number at or past the node file's high-water, or whose {first edge,
// out-degree} word reads 0 (an add_node not finished), names no node: an
// added node's word is {0xFFFFFFFF, 0} or has an out-degree of at least 1.
//
// A process killed inside add_edge between taking an edge slot and linking
// it leaves that slot taken and in no list (on the lock-free road); one
// killed while giving a removed edge's slot back may leave it out of use.
// Lists and out-degrees stay whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/graph/errors.h"
#include "shared/regions/shared_region.h"
#include "shared/services/patience.h"

namespace qz {

class SharedGraph {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The largest slot count whose data offset 64 + 4N fits its u32 field.
  static constexpr uint64_t kMaxSlots = 1073741807ull;
  static constexpr std::string_view kNodesSuffix = ".nodes.bin";
  static constexpr std::string_view kEdgesSuffix = ".edges.bin";

  struct Edge {
    uint32_t number;
    uint32_t target;
    uint64_t value;
    bool operator==(const Edge&) const = default;
  };

  // ValueError "{path} does not name a region file" for a path with no final
  // name to make the two file names from.
  static std::optional<Refusal> refuse_path(std::string_view path);
  // The constructor's size refusals: 0 "a graph holds at least one node and
  // one edge"; from kMaxSlots + 1 "a graph holds at most 1073741807 nodes and
  // 1073741807 edges".
  static std::optional<Refusal> refuse_sizes(uint64_t max_nodes, uint64_t max_edges);

  // Makes both files or attaches to them, the node file first, once what
  // stands at either name was found to be the graph's (a refusal there makes
  // nothing). Sizes and path are refused by the caller first (refuse_path,
  // refuse_sizes).
  // `bound_ns`: the writer lock's waits and the road's.
  static Result<SharedGraph, GraphError> create_or_attach(std::string_view path, uint64_t max_nodes,
                                                          uint64_t max_edges,
                                                          uint64_t bound_ns = default_wait_bound_ns());
  // Attaches only: a missing file is Region(IoError(NotFound)); a size no
  // file can have (0, past kMaxSlots) Region(LayoutMismatch).
  static Result<SharedGraph, GraphError> open(std::string_view path, uint64_t max_nodes, uint64_t max_edges,
                                              uint64_t bound_ns = default_wait_bound_ns());

  // The new node's number, or Region(Full).
  Result<uint32_t, GraphError> add_node(uint64_t value) noexcept;
  // The new edge's number; InvalidNode when source or target names no node
  // (no slot taken); Region(Full); IoError(TimedOut) when the writer lock a
  // graph of an odd node count needs was held past the bound.
  Result<uint32_t, GraphError> add_edge(uint32_t source, uint32_t target, uint64_t value, WaitHost* host = nullptr);
  // (edge, target, value), newest first; empty when `source` names no node.
  std::vector<Edge> neighbors(uint32_t source);
  std::optional<uint64_t> node_value(uint32_t node) const noexcept;
  std::optional<uint32_t> out_degree(uint32_t node) const noexcept;
  // The removed edge's value; nothing when the edge is not in the source's
  // list. IoError(TimedOut): a live holder kept the writer lock past the
  // bound.
  Result<std::optional<uint64_t>, GraphError> remove_edge(uint32_t source, uint32_t edge, WaitHost* host = nullptr);
  uint64_t node_count() const noexcept { return nodes_.slots_in_use(); }
  uint64_t edge_count() const noexcept { return edges_.slots_in_use(); }
  uint64_t max_nodes() const noexcept { return nodes_.slot_count(); }
  uint64_t max_edges() const noexcept { return edges_.slot_count(); }
  // Writes both mappings back, the node file first; `wait`: MS_SYNC, else
  // MS_ASYNC. Region(IoError(kind)) at the first failure.
  Status<GraphError> flush(bool wait) const noexcept;
  // Whether add_edge swaps the node's word in one step (an even node count)
  // rather than taking the writer lock.
  bool lock_free_adds() const noexcept { return word_aligned_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

  SharedGraph(SharedGraph&&) noexcept = default;
  SharedGraph& operator=(SharedGraph&&) noexcept = default;

 private:
  SharedGraph(SharedRegion&& nodes, SharedRegion&& edges, uint64_t bound_ns);

  struct Link {
    uint32_t first;
    uint32_t degree;
  };
  class Writer;

  bool is_node(uint32_t node) const noexcept;
  Link load_link(uint32_t node) const noexcept;
  uint64_t load_node_value(uint32_t node) const noexcept;
  uint32_t edge_next(uint32_t edge) const noexcept;
  // Sets the out-degree to what a walk from the node's first edge counts.
  void recount(uint32_t node) noexcept;
  // Unlinks `edge` from `source`'s list (the writer lock held); false when
  // it is not there.
  bool unlink_edge(uint32_t source, uint32_t edge, Writer& writer) noexcept;
  // Takes the writer lock, finishing first what a dead holder left; false
  // when a live holder kept it past the bound.
  bool take(Writer& writer, WaitHost* host) noexcept;
  void recover(Writer& writer) noexcept;

  SharedRegion nodes_;
  SharedRegion edges_;
  uint64_t bound_ns_;
  bool word_aligned_;   // the nodes' {first edge, out-degree} words are 8-aligned
  bool edge_aligned_;   // the edges' values are 8-aligned
  std::unique_ptr<sidecar::Observable> observable_;
};

namespace graph::testing {
// Where a writer stops, for tests that kill it there: 1 the edge found and
// about to be unlinked, 2 unlinked with its out-degree lowered, 3 about to
// give the slot back, 4 an add under the lock about to link its edge, 5 a
// lock-free add about to swap the node's word.
void set_step_hook(void (*hook)(int step)) noexcept;
}  // namespace graph::testing

}  // namespace qz
