#include "shared/graph/graph.h"

#include <algorithm>
#include <atomic>

#include "platform/files.h"
#include "shared/services/anchored_path.h"
#include "shared/services/look_first.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

constexpr uint64_t kSlotSize = 16;
constexpr uint64_t kAlignment = 8;
constexpr uint64_t kHeaderSize = SharedRegion::kHeaderSize;

// The operation kinds and flags recorded while observed.
constexpr uint16_t kAddNodeEvent = 1;
constexpr uint16_t kAddEdgeEvent = 2;
constexpr uint16_t kNeighborsEvent = 3;
constexpr uint16_t kRemoveEvent = 4;
constexpr uint16_t kFailed = 1;
constexpr uint16_t kNoSuch = 2;
constexpr uint16_t kBrokenLink = 3;

// How many readings of a straddling node word may differ before the last is
// taken as it is (each difference is a writer's step in between).
constexpr int kStableReadTries = 64;

// The most entries a neighbors answer reserves before it has walked them.
constexpr uint64_t kReserveCap = 4096;

// The writer's record in the node file's reserved header bytes: the lock
// word, then the source and the edge of the change under way, the edge's
// top two bits the step it reached (edge numbers stay below 2^30).
constexpr size_t kLockAt = 48;
constexpr size_t kSourceAt = 52;
constexpr size_t kEdgeAt = 56;
constexpr uint32_t kStepShift = 30;
constexpr uint32_t kEdgeMask = (uint32_t{1} << kStepShift) - 1;
static_assert(SharedGraph::kMaxSlots <= kEdgeMask);
static_assert(offsetof(SharedRegionHeader, reserved1) == kLockAt);

enum class Step : uint32_t {
  Idle = 0,       // nothing written yet: nothing to finish
  Unlinking = 1,  // the edge is in the source's list and is being taken out
  Releasing = 2,  // the edge is out; its slot may or may not be given back
  Adding = 3,     // an edge taken and being linked under the lock
};

std::atomic<void (*)(int)> g_step_hook{nullptr};

void at_step(int step) noexcept {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

uint64_t file_length(uint64_t slots) noexcept { return kHeaderSize + 20 * slots; }
uint64_t data_offset(uint64_t slots) noexcept { return kHeaderSize + 4 * slots; }

std::atomic_ref<uint32_t> u32_at(uint8_t* p) noexcept { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)); }
std::atomic_ref<uint64_t> u64_at(uint8_t* p) noexcept { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)); }

// A u64 record field: one word where it is 8-aligned, else two u32 halves
// (little-endian), each a relaxed atomic access.
uint64_t load_u64(uint8_t* p, bool aligned) noexcept {
  if (aligned) return u64_at(p).load(std::memory_order_relaxed);
  const uint64_t low = u32_at(p).load(std::memory_order_relaxed);
  return low | (uint64_t{u32_at(p + 4).load(std::memory_order_relaxed)} << 32);
}

void store_u64(uint8_t* p, uint64_t v, bool aligned) noexcept {
  if (aligned) {
    u64_at(p).store(v, std::memory_order_relaxed);
    return;
  }
  u32_at(p).store(static_cast<uint32_t>(v), std::memory_order_relaxed);
  u32_at(p + 4).store(static_cast<uint32_t>(v >> 32), std::memory_order_relaxed);
}

constexpr uint64_t pack(uint32_t first, uint32_t degree) noexcept { return first | (uint64_t{degree} << 32); }

// ---------------------------------------------------------------- the road

// Either file: the pools' header with the data offset 64 + 4N unrounded.
struct GraphFileKind {
  using Handle = SharedRegion;
  using Error = RegionError;
  static constexpr bool kWarm = true;

  uint64_t slots = 0;

  bool possible() const noexcept { return slots >= 1 && slots <= SharedGraph::kMaxSlots; }
  RegionTag tag() const noexcept { return registered_tag(SharedRegion::kTag).region_tag(); }
  // A count no file can have maps the header alone, which then fails the check.
  uint64_t size() const noexcept { return possible() ? file_length(slots) : kHeaderSize; }

  // The staging image reads as zeros: only the header, the tag last.
  void init(uint8_t* base) const noexcept {
    auto* h = reinterpret_cast<SharedRegionHeader*>(base);
    shared_word(h->slot_count).store(static_cast<uint32_t>(slots), std::memory_order_relaxed);
    shared_word(h->slot_size).store(static_cast<uint32_t>(kSlotSize), std::memory_order_relaxed);
    shared_word(h->form).store(SharedRegion::kGraphForm, std::memory_order_relaxed);
    shared_word(h->high_water).store(0, std::memory_order_relaxed);
    shared_word(h->free_head).store(SharedRegion::kEnd, std::memory_order_relaxed);
    shared_word(h->data_offset).store(static_cast<uint32_t>(data_offset(slots)), std::memory_order_relaxed);
    shared_word(h->alignment).store(static_cast<uint32_t>(kAlignment), std::memory_order_relaxed);
    shared_word(h->tag).store(0, std::memory_order_relaxed);
    store_tag(base, tag());
  }

  // Tag, a graph's form (or none: a file of the previous release), slot
  // count, slot size 16, data offset 0 or 64 + 4N, user tag 0; the alignment
  // field is not compared. The handle takes 64 + 4N whatever the header says.
  Result<SharedRegion, RegionError> check(RegionFile&& file) const {
    RegionFile rf = std::move(file);  // given back on every failure below
    if (!possible() || !rf.valid() || rf.len() < file_length(slots)) return err(RegionError(RegionError::LayoutMismatch));
    auto* h = reinterpret_cast<SharedRegionHeader*>(rf.base());
    const uint32_t offset = shared_word(h->data_offset).load(std::memory_order_relaxed);
    const uint32_t form = shared_word(h->form).load(std::memory_order_relaxed);
    const bool same = shared_word(h->magic).load(std::memory_order_acquire) == SharedRegion::kTag &&
                      (form == SharedRegion::kGraphForm || form == 0) &&
                      shared_word(h->slot_count).load(std::memory_order_relaxed) == slots &&
                      shared_word(h->slot_size).load(std::memory_order_relaxed) == kSlotSize &&
                      (offset == 0 || offset == data_offset(slots)) &&
                      shared_word(h->tag).load(std::memory_order_relaxed) == 0;
    if (!same) return err(RegionError(RegionError::LayoutMismatch));
    return SharedRegion(std::move(rf), slots, SharedRegion::Layout{kSlotSize, kAlignment, 0}, data_offset(slots));
  }

  // A file shorter than asked is LayoutMismatch on both roads.
  RegionError from_io_failure(const IoFailure& f) const { return RegionError::from_io_failure(f); }
};

Result<std::string, IoFailure> file_path(std::string_view path, std::string_view suffix) {
  return RegionFile::sibling_path(path, suffix);
}

}  // namespace

void graph::testing::set_step_hook(void (*hook)(int)) noexcept { g_step_hook.store(hook, std::memory_order_relaxed); }

// ---------------------------------------------------------------- the writer lock

// The writer lock held, with the record of the change under way. Dropping it
// clears the record, then gives the lock back (release).
class SharedGraph::Writer {
 public:
  explicit Writer(const SharedRegion& nodes) noexcept
      : base_(nodes.base()), lock_(reinterpret_cast<uint32_t*>(nodes.base() + kLockAt)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (!held_) return;
    note(0, 0, Step::Idle);
    (void)lock_.release();
  }

  PidLockAnswer take(WaitHost* host, uint64_t bound_ns) noexcept {
    const PidLockAnswer answer = lock_.acquire(host, bound_ns);
    held_ = answer != PidLockAnswer::TimedOut;
    return answer;
  }

  // Relaxed: the lock's release publishes the record with everything else;
  // a taker after a death reads what the dead holder stored.
  void note(uint32_t source, uint32_t edge, Step step) noexcept {
    u32_at(base_ + kSourceAt).store(source, std::memory_order_relaxed);
    u32_at(base_ + kEdgeAt).store(edge | (static_cast<uint32_t>(step) << kStepShift), std::memory_order_relaxed);
  }
  uint32_t source() const noexcept { return u32_at(base_ + kSourceAt).load(std::memory_order_relaxed); }
  uint32_t edge() const noexcept { return u32_at(base_ + kEdgeAt).load(std::memory_order_relaxed) & kEdgeMask; }
  Step step() const noexcept {
    return static_cast<Step>(u32_at(base_ + kEdgeAt).load(std::memory_order_relaxed) >> kStepShift);
  }

 private:
  uint8_t* base_;
  PidLockWord<uint32_t> lock_;
  bool held_ = false;
};

// ---------------------------------------------------------------- construction

std::optional<Refusal> SharedGraph::refuse_path(std::string_view path) {
  auto probe = file_path(path, kNodesSuffix);
  if (probe) return std::nullopt;
  return Refusal::value(probe.error().display());
}

std::optional<Refusal> SharedGraph::refuse_sizes(uint64_t max_nodes, uint64_t max_edges) {
  if (max_nodes == 0 || max_edges == 0) return Refusal::value("a graph holds at least one node and one edge");
  if (max_nodes > kMaxSlots || max_edges > kMaxSlots) {
    return Refusal::value("a graph holds at most 1073741807 nodes and 1073741807 edges");
  }
  return std::nullopt;
}

SharedGraph::SharedGraph(SharedRegion&& nodes, SharedRegion&& edges, uint64_t bound_ns)
    : nodes_(std::move(nodes)),
      edges_(std::move(edges)),
      bound_ns_(bound_ns),
      word_aligned_((reinterpret_cast<uintptr_t>(nodes_.data()) & 7) == 0),
      edge_aligned_((reinterpret_cast<uintptr_t>(edges_.data()) & 7) == 0),
      observable_(std::make_unique<sidecar::Observable>()) {}

namespace {

template <class Attach>
Result<SharedGraph, GraphError> build(std::string_view path, Attach&& attach, auto&& make) {
  auto node_path = file_path(path, SharedGraph::kNodesSuffix);
  auto edge_path = file_path(path, SharedGraph::kEdgesSuffix);
  if (!node_path || !edge_path) return err(GraphError(RegionError::io(IoErrorKind::InvalidInput)));
  auto nodes = attach(*node_path, true);
  if (!nodes) return err(GraphError(nodes.error()));
  auto edges = attach(*edge_path, false);
  if (!edges) return err(GraphError(edges.error()));  // the node handle is dropped; its file stays
  return make(std::move(nodes).value(), std::move(edges).value());
}

}  // namespace

Result<SharedGraph, GraphError> SharedGraph::create_or_attach(std::string_view given, uint64_t max_nodes,
                                                              uint64_t max_edges, uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  if (refuse_sizes(max_nodes, max_edges)) return err(GraphError(RegionError::LayoutMismatch));
  // Whatever stands at either name must be the graph's before either file is
  // made (services/look_first.h).
  for (const bool nodes : {true, false}) {
    auto file = file_path(path, nodes ? kNodesSuffix : kEdgesSuffix);
    if (!file) break;  // build answers it
    const GraphFileKind kind{nodes ? max_nodes : max_edges};
    if (auto refused = refusal_at(*file, [&] { return qz::attach_only(*file, kind); }))
      return err(GraphError(*refused));
  }
  return build(
      path,
      [&](const std::string& file, bool nodes) {
        const GraphFileKind kind{nodes ? max_nodes : max_edges};
        return looked_at_again(file, qz::create_or_attach(file, kind, bound_ns),
                               [&] { return qz::attach_only(file, kind); });
      },
      [&](SharedRegion&& nodes, SharedRegion&& edges) -> Result<SharedGraph, GraphError> {
        return SharedGraph(std::move(nodes), std::move(edges), bound_ns);
      });
}

Result<SharedGraph, GraphError> SharedGraph::open(std::string_view given, uint64_t max_nodes, uint64_t max_edges,
                                                  uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  return build(
      path,
      [&](const std::string& file, bool nodes) {
        return qz::attach_only(file, GraphFileKind{nodes ? max_nodes : max_edges});
      },
      [&](SharedRegion&& nodes, SharedRegion&& edges) -> Result<SharedGraph, GraphError> {
        return SharedGraph(std::move(nodes), std::move(edges), bound_ns);
      });
}

// ---------------------------------------------------------------- records

SharedGraph::Link SharedGraph::load_link(uint32_t node) const noexcept {
  uint8_t* word = nodes_.slot_at(node) + 8;
  // Acquire: pairs with the release that published the list's head, so the
  // head edge's record is seen.
  if (word_aligned_) {
    const uint64_t w = u64_at(word).load(std::memory_order_acquire);
    return {static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
  }
  // Two halves a writer changes one after the other (under the writer
  // lock): a read of one before a change and the other after it could pair
  // the old head with the new count, and an edge 0 at the head with a count
  // just lowered to 0 reads as the (0, 0) of a node not yet made. Read until
  // two readings in a row agree.
  Link seen{u32_at(word).load(std::memory_order_acquire), u32_at(word + 4).load(std::memory_order_acquire)};
  for (int tries = 0; tries < kStableReadTries; ++tries) {
    const Link again{u32_at(word).load(std::memory_order_acquire), u32_at(word + 4).load(std::memory_order_acquire)};
    if (again.first == seen.first && again.degree == seen.degree) break;
    seen = again;
  }
  return seen;
}

uint64_t SharedGraph::load_node_value(uint32_t node) const noexcept {
  return load_u64(nodes_.slot_at(node), word_aligned_);
}

uint32_t SharedGraph::edge_next(uint32_t edge) const noexcept {
  return u32_at(edges_.slot_at(edge) + 12).load(std::memory_order_acquire);
}

bool SharedGraph::is_node(uint32_t node) const noexcept {
  if (node == kNone || node >= nodes_.slot_count() || node >= nodes_.high_water()) return false;
  const Link link = load_link(node);
  return link.first != 0 || link.degree != 0;
}

// ---------------------------------------------------------------- adding

Result<uint32_t, GraphError> SharedGraph::add_node(uint64_t value) noexcept {
  auto slot = nodes_.allocate();
  if (!slot) {
    observable_->record(kAddNodeEvent, kFailed);
    return err(GraphError(slot.error()));
  }
  uint8_t* record = nodes_.slot_at(*slot);
  store_u64(record, value, word_aligned_);
  // Release: a reader that sees the word sees the value. Until then the
  // word reads 0 and the number names no node.
  if (word_aligned_) {
    u64_at(record + 8).store(pack(kNone, 0), std::memory_order_release);
  } else {
    u32_at(record + 12).store(0, std::memory_order_relaxed);
    u32_at(record + 8).store(kNone, std::memory_order_release);
  }
  observable_->record(kAddNodeEvent);
  return *slot;
}

Result<uint32_t, GraphError> SharedGraph::add_edge(uint32_t source, uint32_t target, uint64_t value,
                                                   WaitHost* host) {
  if (!is_node(source) || !is_node(target)) {
    observable_->record(kAddEdgeEvent, kFailed);
    return err(GraphError(GraphError::InvalidNode));
  }
  auto slot = edges_.allocate();
  if (!slot) {
    observable_->record(kAddEdgeEvent, kFailed);
    return err(GraphError(slot.error()));
  }
  const uint32_t e = *slot;
  uint8_t* edge = edges_.slot_at(e);
  store_u64(edge, value, edge_aligned_);
  u32_at(edge + 8).store(target, std::memory_order_relaxed);
  uint8_t* word = nodes_.slot_at(source) + 8;

  if (word_aligned_) {
    // One compare-and-swap moves the head and the count together; a loser
    // points its edge at the new head and tries again.
    uint64_t seen = u64_at(word).load(std::memory_order_acquire);
    for (;;) {
      const auto first = static_cast<uint32_t>(seen);
      const auto degree = static_cast<uint32_t>(seen >> 32);
      u32_at(edge + 12).store(first, std::memory_order_relaxed);
      const uint32_t raised = degree == kNone ? degree : degree + 1;  // a damaged count stays put
      at_step(5);
      // Release: the edge's record is seen by whoever sees it at the head.
      if (u64_at(word).compare_exchange_weak(seen, pack(e, raised), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        break;
      }
    }
    observable_->record(kAddEdgeEvent);
    return e;
  }

  // The word straddles an 8-byte boundary: the change goes under the lock.
  Writer writer(nodes_);
  if (!take(writer, host)) {
    (void)edges_.release(e);
    observable_->record(kAddEdgeEvent, kFailed);
    return err(GraphError::io(IoErrorKind::TimedOut));
  }
  writer.note(source, e, Step::Adding);
  at_step(4);
  const uint32_t first = u32_at(word).load(std::memory_order_relaxed);
  const uint32_t degree = u32_at(word + 4).load(std::memory_order_relaxed);
  u32_at(edge + 12).store(first, std::memory_order_relaxed);
  // The count first, then the head with release: a reader never sees the
  // new head with the old count, and the word never passes through 0.
  u32_at(word + 4).store(degree == kNone ? degree : degree + 1, std::memory_order_relaxed);
  u32_at(word).store(e, std::memory_order_release);
  observable_->record(kAddEdgeEvent);
  return e;
}

// ---------------------------------------------------------------- reading

std::vector<SharedGraph::Edge> SharedGraph::neighbors(uint32_t source) {
  std::vector<Edge> out;
  if (!is_node(source)) {
    observable_->record(kNeighborsEvent, kNoSuch);
    return out;
  }
  const Link link = load_link(source);
  const uint64_t limit = edges_.slot_count();
  out.reserve(std::min<uint64_t>({link.degree, kReserveCap, limit}));
  for (uint32_t c = link.first; c != kNone && out.size() < limit;) {
    if (c >= limit) {
      observable_->record(kNeighborsEvent, kBrokenLink);
      break;
    }
    uint8_t* edge = edges_.slot_at(c);
    const uint32_t next = edge_next(c);
    out.push_back({c, u32_at(edge + 8).load(std::memory_order_relaxed), load_u64(edge, edge_aligned_)});
    c = next;
  }
  observable_->record(kNeighborsEvent);
  return out;
}

std::optional<uint64_t> SharedGraph::node_value(uint32_t node) const noexcept {
  if (!is_node(node)) return std::nullopt;
  return load_node_value(node);
}

std::optional<uint32_t> SharedGraph::out_degree(uint32_t node) const noexcept {
  if (!is_node(node)) return std::nullopt;
  return load_link(node).degree;
}

// ---------------------------------------------------------------- removing

void SharedGraph::recount(uint32_t node) noexcept {
  uint8_t* word = nodes_.slot_at(node) + 8;
  const uint64_t limit = edges_.slot_count();
  auto count_from = [&](uint32_t first) {
    uint32_t count = 0;
    for (uint32_t c = first; c != kNone && c < limit && count < limit; c = edge_next(c)) ++count;
    return count;
  };
  if (word_aligned_) {
    // Adds may move the head meanwhile; the count is exact for the head it
    // was walked from, so it goes in only with that head.
    uint64_t seen = u64_at(word).load(std::memory_order_acquire);
    for (;;) {
      const auto first = static_cast<uint32_t>(seen);
      if (u64_at(word).compare_exchange_weak(seen, pack(first, count_from(first)), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        return;
      }
    }
  }
  u32_at(word + 4).store(count_from(u32_at(word).load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

bool SharedGraph::unlink_edge(uint32_t source, uint32_t x, Writer& writer) noexcept {
  uint8_t* word = nodes_.slot_at(source) + 8;
  const uint64_t limit = edges_.slot_count();
  const uint32_t after = edge_next(x);
  if (word_aligned_) {
    uint64_t seen = u64_at(word).load(std::memory_order_acquire);
    // At the head: out with the count lowered, in one step. An add that
    // got in first leaves it behind the new head, where the walk finds it.
    while (static_cast<uint32_t>(seen) == x) {
      writer.note(source, x, Step::Unlinking);
      at_step(1);
      const auto degree = static_cast<uint32_t>(seen >> 32);
      if (u64_at(word).compare_exchange_weak(seen, pack(after, degree == 0 ? 0 : degree - 1),
                                             std::memory_order_acq_rel, std::memory_order_acquire)) {
        at_step(2);
        return true;
      }
    }
  } else if (u32_at(word).load(std::memory_order_relaxed) == x) {
    writer.note(source, x, Step::Unlinking);
    at_step(1);
    const uint32_t degree = u32_at(word + 4).load(std::memory_order_relaxed);
    u32_at(word).store(after, std::memory_order_release);
    u32_at(word + 4).store(degree == 0 ? 0 : degree - 1, std::memory_order_relaxed);
    at_step(2);
    return true;
  }
  // Behind the head: only lock holders change the links of listed edges.
  uint32_t c = load_link(source).first;
  for (uint64_t steps = 0; c != kNone && c < limit && steps < limit; ++steps) {
    const uint32_t next = edge_next(c);
    if (next == x) {
      writer.note(source, x, Step::Unlinking);
      at_step(1);
      // Release: a reader that follows the new link sees its record.
      u32_at(edges_.slot_at(c) + 12).store(after, std::memory_order_release);
      if (word_aligned_) {
        uint64_t seen = u64_at(word).load(std::memory_order_acquire);
        for (;;) {
          const auto degree = static_cast<uint32_t>(seen >> 32);
          if (u64_at(word).compare_exchange_weak(seen, pack(static_cast<uint32_t>(seen), degree == 0 ? 0 : degree - 1),
                                                 std::memory_order_acq_rel, std::memory_order_acquire)) {
            break;
          }
        }
      } else {
        const uint32_t degree = u32_at(word + 4).load(std::memory_order_relaxed);
        u32_at(word + 4).store(degree == 0 ? 0 : degree - 1, std::memory_order_relaxed);
      }
      at_step(2);
      return true;
    }
    c = next;
  }
  return false;
}

bool SharedGraph::take(Writer& writer, WaitHost* host) noexcept {
  switch (writer.take(host, bound_ns_)) {
    case PidLockAnswer::TimedOut:
      return false;
    case PidLockAnswer::TakenOver:
      recover(writer);
      break;
    case PidLockAnswer::Taken:
      break;
  }
  return true;
}

void SharedGraph::recover(Writer& writer) noexcept {
  const uint32_t source = writer.source();
  const uint32_t edge = writer.edge();
  const Step step = writer.step();
  // A record naming no node or edge is damage: nothing is trusted.
  if (step == Step::Idle || source >= nodes_.slot_count() || edge >= edges_.slot_count()) return;
  switch (step) {
    case Step::Unlinking:
      // The edge was in the list and no one else could take it out: finish,
      // then count (the dead holder may have unlinked without lowering).
      (void)unlink_edge(source, edge, writer);
      recount(source);
      (void)edges_.release(edge);
      break;
    case Step::Releasing:
      // Given back or not, no one can tell: a leak rather than a slot
      // handed out twice.
      recount(source);
      break;
    case Step::Adding:
      // Under the lock only its taker links; the edge is the head or in no
      // list (then it was never seen by anyone: given back).
      if (u32_at(nodes_.slot_at(source) + 8).load(std::memory_order_relaxed) != edge) (void)edges_.release(edge);
      recount(source);
      break;
    case Step::Idle:
      break;
  }
  writer.note(0, 0, Step::Idle);
}

Result<std::optional<uint64_t>, GraphError> SharedGraph::remove_edge(uint32_t source, uint32_t edge,
                                                                     WaitHost* host) {
  if (edge == kNone || edge >= edges_.slot_count() || !is_node(source)) {
    observable_->record(kRemoveEvent, kNoSuch);
    return std::optional<uint64_t>{};
  }
  Writer writer(nodes_);
  if (!take(writer, host)) {
    observable_->record(kRemoveEvent, kFailed);
    return err(GraphError::io(IoErrorKind::TimedOut));
  }
  const uint64_t value = load_u64(edges_.slot_at(edge), edge_aligned_);
  if (!unlink_edge(source, edge, writer)) {
    observable_->record(kRemoveEvent, kNoSuch);
    return std::optional<uint64_t>{};
  }
  writer.note(source, edge, Step::Releasing);
  at_step(3);
  (void)edges_.release(edge);
  observable_->record(kRemoveEvent);
  return std::optional<uint64_t>{value};
}

// ---------------------------------------------------------------- flushing

Status<GraphError> SharedGraph::flush(bool wait) const noexcept {
  for (const SharedRegion* file : {&nodes_, &edges_}) {
    if (int e = platform::sync_mapping(file->base(), file->len(), wait); e != 0) {
      return err(GraphError(RegionError::io(IoFailure::os(e).kind())));
    }
  }
  return Unit{};
}

}  // namespace qz
