// DatagramQueue: the first-in first-out queue between a link end's reader
// thread (its only producer) and the code half that reads it.
//
// A singly linked list of nodes, one allocation per datagram holding the
// node and the datagram's bytes. The producer appends at the head with one
// release store and never waits; consumers take from the tail, one at a
// time (a mutex that only consumers take keeps two of them from taking the
// same node). The queue is bounded by a number of datagrams and a number of
// bytes: past either, the producer drops the new datagram and counts it.
//
// A second, small list beside the first takes the datagrams the producer
// marks urgent (a session's challenge and its answer): consumers take from
// it first, so such a datagram never waits behind a full queue of data, nor
// is dropped because of one. When it is full, an urgent datagram joins the
// ordinary list.
//
//   producer                               consumer
//   node->next = null                      next = tail->next (acquire)
//   head->next = node (release)            null: empty
//   head = node                            copy out of next; free tail; tail = next
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/udp.h"

namespace qz::link {

// A datagram taken from a queue: its bytes and where it came from.
struct ReceivedDatagram {
  std::vector<uint8_t> bytes;
  platform::SocketAddress from;
};

class DatagramQueue {
 public:
  static constexpr size_t kDefaultMaxDatagrams = 65'536;
  static constexpr size_t kDefaultMaxBytes = size_t{16} << 20;
  static constexpr size_t kUrgentMaxDatagrams = 64;
  static constexpr size_t kUrgentMaxBytes = 64 * 64;

  explicit DatagramQueue(size_t max_datagrams = kDefaultMaxDatagrams, size_t max_bytes = kDefaultMaxBytes);
  ~DatagramQueue();
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  enum class Pushed : uint8_t {
    Queued,
    Dropped,           // the queue is full
    FirstDropOfARun,   // the queue is full, and this starts a run of drops
  };
  // Producer only. A run of drops lasts until a datagram is queued again
  // after the queue has been read down to half its bounds.
  Pushed push(std::span<const uint8_t> bytes, const platform::SocketAddress& from);
  // Producer only. Into the urgent list while it has room (at most 64
  // datagrams and 4 KiB), else as push does.
  Pushed push_urgent(std::span<const uint8_t> bytes, const platform::SocketAddress& from);

  // Any thread. Nothing when the queue is empty.
  std::optional<ReceivedDatagram> pop();
  // Copies min(cap, length) bytes of the next datagram into `buf`; answers
  // that count, the source and when it was queued (the monotonic clock), or
  // nothing when the queue is empty.
  struct Taken {
    size_t length = 0;
    platform::SocketAddress from;
    uint64_t queued_ns = 0;
  };
  std::optional<Taken> pop_into(uint8_t* buf, size_t cap);

  // At this instant, both lists; exact only while neither side runs.
  size_t size() const noexcept {
    return main_.count.load(std::memory_order_relaxed) + urgent_.count.load(std::memory_order_relaxed);
  }
  size_t bytes() const noexcept {
    return main_.bytes.load(std::memory_order_relaxed) + urgent_.bytes.load(std::memory_order_relaxed);
  }
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  size_t max_datagrams() const noexcept { return main_.max_datagrams; }
  size_t max_bytes() const noexcept { return main_.max_bytes; }

 private:
  struct Node;
  // One list, bounded by `max_datagrams` and `max_bytes`.
  struct Lane {
    Lane(size_t max_datagrams, size_t max_bytes);
    ~Lane();
    bool has_room(size_t length) const noexcept;
    void append(std::span<const uint8_t> bytes, const platform::SocketAddress& from);
    template <class F>
    bool take(F&& use);

    const size_t max_datagrams;
    const size_t max_bytes;
    Node* head;                  // producer: the newest node
    Node* tail;                  // consumers: the node before the oldest datagram
    std::atomic<size_t> count{0};
    std::atomic<size_t> bytes{0};
  };
  template <class F>
  bool take(F&& use);

  Lane main_;
  Lane urgent_;
  bool dropping_ = false;      // producer: inside a run of drops
  std::mutex consumers_;       // one consumer at a time
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qz::link
