/*
 * Passes datagrams from one producing thread to its consumers through two bounded linked lists.
 * The push side checks a list's room and then appends a copy; the pop side locks the consumers'
 * mutex and tries the urgent list before the main one. Each list keeps a stub node at its tail, so
 * the two sides meet only in a next pointer and the counts. Appending does not check the bounds
 * itself, so has_room must come first.
 */
#include "shared/link/datagram_queue.h"

#include <cstring>
#include <new>

#include "platform/platform.h"

namespace qz::link {

// The datagram's bytes lie right behind the struct in the same allocation, so a node has to come
// from make and go through free, not plain new and delete.
struct DatagramQueue::Node {
  std::atomic<Node*> next{nullptr};
  platform::SocketAddress from;
  size_t length = 0;
  uint64_t queued_ns = 0;

  uint8_t* data() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }

  static Node* make(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
    void* at = ::operator new(sizeof(Node) + bytes.size());
    Node* n = new (at) Node();
    n->from = from;
    n->length = bytes.size();
    n->queued_ns = platform::monotonic_ns();
    if (!bytes.empty()) std::memcpy(n->data(), bytes.data(), bytes.size());
    return n;
  }
  static void free(Node* n) noexcept {
    n->~Node();
    ::operator delete(n);
  }
};

DatagramQueue::Lane::Lane(size_t max_datagrams_, size_t max_bytes_)
    : max_datagrams(max_datagrams_), max_bytes(max_bytes_) {
  Node* stub = Node::make({}, {});
  head = stub;
  tail = stub;
}

DatagramQueue::Lane::~Lane() {
  Node* n = tail;
  while (n != nullptr) {
    Node* next = n->next.load(std::memory_order_relaxed);
    Node::free(n);
    n = next;
  }
}

bool DatagramQueue::Lane::has_room(size_t length) const noexcept {
  // Only the producer adds to the counts, so what it reads never
  // underestimates room: the bounds hold whatever consumers do meanwhile.
  const size_t held = bytes.load(std::memory_order_relaxed);
  // The min keeps the subtraction from wrapping. With max_bytes 4096 and 4000 held, 96 more bytes
  // fit and 97 do not.
  return count.load(std::memory_order_relaxed) < max_datagrams && length <= max_bytes - std::min(held, max_bytes);
}

void DatagramQueue::Lane::append(std::span<const uint8_t> d, const platform::SocketAddress& from) {
  Node* n = Node::make(d, from);
  // Counted before the node is published; otherwise a consumer could subtract first and wrap the
  // counts below zero.
  count.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(d.size(), std::memory_order_relaxed);
  // Release: the node's contents are written before a consumer can reach it.
  head->next.store(n, std::memory_order_release);
  head = n;
}

template <class F>
bool DatagramQueue::Lane::take(F&& use) {
  // Acquire: pairs with the producer's release; the node is complete.
  Node* next = tail->next.load(std::memory_order_acquire);
  if (next == nullptr) return false;
  // If use throws, as the allocation in pop may, the list is unchanged and the datagram stays
  // first.
  use(*next);
  const size_t length = next->length;
  // Storing the next pointer was the producer's last access to the old stub, so it can be freed
  // here.
  Node::free(tail);
  tail = next;  // the taken node is the new stub; its bytes are not read again
  bytes.fetch_sub(length, std::memory_order_relaxed);
  count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

DatagramQueue::DatagramQueue(size_t max_datagrams, size_t max_bytes)
    : main_(max_datagrams, max_bytes), urgent_(kUrgentMaxDatagrams, kUrgentMaxBytes) {}

DatagramQueue::~DatagramQueue() = default;

DatagramQueue::Pushed DatagramQueue::push(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
  if (!main_.has_room(bytes.size())) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (dropping_) return Pushed::Dropped;
    dropping_ = true;
    return Pushed::FirstDropOfARun;
  }
  // With a bound of 100 datagrams, a run goes on while more than 50 are held, even if some are
  // queued meanwhile, so a queue hovering near full reports one first drop.
  if (dropping_ && main_.count.load(std::memory_order_relaxed) <= main_.max_datagrams / 2 &&
      main_.bytes.load(std::memory_order_relaxed) <= main_.max_bytes / 2)
    dropping_ = false;
  main_.append(bytes, from);
  return Pushed::Queued;
}

DatagramQueue::Pushed DatagramQueue::push_urgent(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
  if (!urgent_.has_room(bytes.size())) return push(bytes, from);
  urgent_.append(bytes, from);
  return Pushed::Queued;
}

template <class F>
bool DatagramQueue::take(F&& use) {
  std::lock_guard<std::mutex> one_consumer(consumers_);
  return urgent_.take(use) || main_.take(use);
}

std::optional<ReceivedDatagram> DatagramQueue::pop() {
  std::optional<ReceivedDatagram> out;
  take([&](Node& n) { out = ReceivedDatagram{std::vector<uint8_t>(n.data(), n.data() + n.length), n.from}; });
  return out;
}

std::optional<DatagramQueue::Taken> DatagramQueue::pop_into(uint8_t* buf, size_t cap) {
  std::optional<Taken> out;
  take([&](Node& n) {
    // What exceeds cap is lost, since the node is consumed either way.
    const size_t copied = std::min(cap, n.length);
    if (copied != 0) std::memcpy(buf, n.data(), copied);
    out = Taken{copied, n.from, n.queued_ns};
  });
  return out;
}

}  // namespace qz::link
