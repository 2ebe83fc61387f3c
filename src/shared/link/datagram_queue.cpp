#include "shared/link/datagram_queue.h"

#include <cstring>
#include <new>

namespace qz::link {

struct DatagramQueue::Node {
  std::atomic<Node*> next{nullptr};
  platform::SocketAddress from;
  size_t length = 0;

  uint8_t* data() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }

  static Node* make(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
    void* at = ::operator new(sizeof(Node) + bytes.size());
    Node* n = new (at) Node();
    n->from = from;
    n->length = bytes.size();
    if (!bytes.empty()) std::memcpy(n->data(), bytes.data(), bytes.size());
    return n;
  }
  static void free(Node* n) noexcept {
    n->~Node();
    ::operator delete(n);
  }
};

DatagramQueue::DatagramQueue(size_t max_datagrams, size_t max_bytes)
    : max_datagrams_(max_datagrams), max_bytes_(max_bytes) {
  Node* stub = Node::make({}, {});
  head_ = stub;
  tail_ = stub;
}

DatagramQueue::~DatagramQueue() {
  Node* n = tail_;
  while (n != nullptr) {
    Node* next = n->next.load(std::memory_order_relaxed);
    Node::free(n);
    n = next;
  }
}

DatagramQueue::Pushed DatagramQueue::push(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
  // Only this thread adds to the counts, so what it reads never
  // underestimates room: the bounds hold whatever consumers do meanwhile.
  const size_t count = count_.load(std::memory_order_relaxed);
  const size_t held = bytes_.load(std::memory_order_relaxed);
  if (count >= max_datagrams_ || bytes.size() > max_bytes_ - std::min(held, max_bytes_)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (dropping_) return Pushed::Dropped;
    dropping_ = true;
    return Pushed::FirstDropOfARun;
  }
  if (dropping_ && count <= max_datagrams_ / 2 && held <= max_bytes_ / 2) dropping_ = false;
  Node* n = Node::make(bytes, from);
  count_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  // Release: the node's contents are written before a consumer can reach it.
  head_->next.store(n, std::memory_order_release);
  head_ = n;
  return Pushed::Queued;
}

template <class F>
bool DatagramQueue::take(F&& use) {
  std::lock_guard<std::mutex> one_consumer(consumers_);
  // Acquire: pairs with the producer's release; the node is complete.
  Node* next = tail_->next.load(std::memory_order_acquire);
  if (next == nullptr) return false;
  use(*next);
  const size_t length = next->length;
  Node::free(tail_);
  tail_ = next;  // the taken node is the new stub; its bytes are not read again
  bytes_.fetch_sub(length, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::optional<ReceivedDatagram> DatagramQueue::pop() {
  std::optional<ReceivedDatagram> out;
  take([&](Node& n) { out = ReceivedDatagram{std::vector<uint8_t>(n.data(), n.data() + n.length), n.from}; });
  return out;
}

std::optional<DatagramQueue::Taken> DatagramQueue::pop_into(uint8_t* buf, size_t cap) {
  std::optional<Taken> out;
  take([&](Node& n) {
    const size_t copied = std::min(cap, n.length);
    if (copied != 0) std::memcpy(buf, n.data(), copied);
    out = Taken{copied, n.from};
  });
  return out;
}

}  // namespace qz::link
