// The datagram demultiplexer of a link end, and the sockets its code
// halves talk through.
//
// Each end (sender or receiver) owns one UDP socket. One reader thread per
// end, the DemuxReader, reads every datagram that reaches it and sorts it by
// its first byte: types 1 and 4 into the block queue (a challenge or its
// answer into that queue's urgent list, read first), 10 to 19 into the
// sliding queue; a probe (18, at least 17 bytes) is echoed at once (at the
// sending end, one from the peer naming the end's sliding link then goes on
// into the sliding queue, in its place among the feedback: from it on the
// receiver has heard that link); a beacon
// (8) at the sending end and a code-switch frame (9) at the receiving end
// are taken by the reader and stored where the end reads them (the latest
// code-switch frame of each source, until the end takes them); a beacon
// from anywhere else, or at the receiving end, and a code-switch frame at
// the sending end, are strays of another link's ends that had this port
// (a receiver beacons to an address for half a minute after its sender
// has gone), dropped without a word. Anything else (a type no end sends, a
// beacon or code-switch frame too short for its type) is dropped, and the
// first of the reader's life is said in one line. The
// receiving end beacons, every 50 ms, to every source of data datagrams
// heard from in the last 30 seconds, the number of data datagrams it has
// had from that source.
//
// The code halves never read the socket: they read their queue through a
// queue-mode DemuxSocket, which behaves like a non-blocking datagram socket.
//
// Bounds on what a peer can make this end hold or send: each queue holds at
// most 65,536 datagrams and 16 MiB (past that new datagrams are dropped and
// counted); the list of sources holds at most 1,024 (a new one replaces the
// one silent longest); beacons and echoes to an address never exceed three
// times the bytes received from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/swap_cell.h"
#include "platform/sized_thread.h"
#include "platform/udp.h"
#include "shared/link/datagram_queue.h"
#include "shared/link/formats.h"
#include "shared/services/io_failure.h"

namespace qz::link {

using platform::SocketAddress;

// Where the link's lines go: one line, without its newline. The default
// writes it to standard error.
using LineSink = std::function<void(const std::string&)>;
void write_error_line(const std::string& line);

// ---------------------------------------------------------------- sockets

// A new UDP socket bound to the first address `host`:`port` resolves to
// that binds; the last error, or InvalidInput "could not resolve to any
// addresses" when the resolver gave none.
Result<platform::UdpSocket, IoFailure> bind_udp(const std::string& host, uint16_t port);

// A new UDP socket bound to "0.0.0.0:0".
Result<platform::UdpSocket, IoFailure> bind_any_udp();

// The socket of a link end: bound as bind_udp does, non-blocking, asking
// for a receive buffer of 4 MiB (the system may grant less).
inline constexpr int kLinkReceiveBufferBytes = 4 << 20;
Result<platform::UdpSocket, IoFailure> bind_link_socket(const std::string& host, uint16_t port);

// The endpoint a code half sends and receives through.
class DemuxSocket {
 public:
  struct Received {
    size_t length = 0;
    SocketAddress from;
    uint64_t queued_ns = 0;  // queue mode: when the reader queued it (monotonic); 0 in direct mode
  };

  // Direct mode: every operation goes to `socket`.
  static DemuxSocket direct(platform::UdpSocket socket);
  // Queue mode: receives from `queue`, sends on the shared `link` socket to
  // the address given to connect, counting data datagrams into `data_sent`
  // (when given) as they leave.
  static DemuxSocket queued(std::shared_ptr<DatagramQueue> queue, std::shared_ptr<platform::UdpSocket> link,
                            std::shared_ptr<std::atomic<uint64_t>> data_sent);

  DemuxSocket(DemuxSocket&&) noexcept = default;
  DemuxSocket& operator=(DemuxSocket&&) noexcept = default;

  bool is_queue() const noexcept { return queue_ != nullptr; }

  // The next datagram, without waiting: min(buffer, datagram) bytes copied
  // and the source. Queue mode answers only data or WouldBlock "demux queue
  // empty"; direct mode is one recvfrom.
  Result<Received, IoFailure> recv_from(std::span<uint8_t> buffer);
  Result<Received, IoFailure> recv(std::span<uint8_t> buffer) { return recv_from(buffer); }

  // One datagram to the connected peer; NotConnected "demux send before
  // connect" before connect in queue mode; EMSGSIZE for 2^31 bytes or more.
  // A data datagram (first byte 1, 10 or 11) is counted once it is sent.
  Result<size_t, IoFailure> send(std::span<const uint8_t> datagram);
  // The same to an address of the caller's: how a receiving half answers
  // each of its senders. Queue mode sends on the shared link socket.
  Result<size_t, IoFailure> send_to(std::span<const uint8_t> datagram, const SocketAddress& to);

  // Several datagrams to the connected peer in one system call: how many
  // left (at least one), or the error of the first that could not. A run of
  // equal-sized datagrams at the front leaves as one buffer the system cuts
  // (segmentation offload) where it can. Data datagrams are counted as they
  // leave.
  Result<size_t, IoFailure> send_many(std::span<const std::span<const uint8_t>> datagrams);

  Result<Unit, IoFailure> connect(const SocketAddress& peer);
  std::optional<SocketAddress> peer() const;

 private:
  DemuxSocket() = default;

  std::unique_ptr<platform::UdpSocket> own_;        // direct
  std::shared_ptr<DatagramQueue> queue_;            // queue
  std::shared_ptr<platform::UdpSocket> link_;       // queue
  std::shared_ptr<std::atomic<uint64_t>> data_sent_;
  OptionalSwapCell<SocketAddress> peer_;
  bool segmentation_off_ = false;  // the system refused segmentation once
  std::vector<uint8_t> gathered_;
};

// An ordinary datagram endpoint over `socket`: how every code socket of an
// end that is not demultiplexed is opened.
DemuxSocket open_datagram_socket(platform::UdpSocket socket);

// ---------------------------------------------------------------- the reader

enum class DemuxRole : uint8_t {
  Sender,    // takes beacons from its peer; no code-switch cell, no beaconing
  Receiver,  // counts and beacons data datagrams; takes code-switch frames
};

// Every time the reader keeps; the defaults are the link's.
struct DemuxTimings {
  uint64_t idle_wait_ns = 100'000;            // a readability wait when nothing came
  uint64_t error_pause_ns = 200'000;          // after a receive error
  uint64_t beacon_interval_ns = 50'000'000;
  uint64_t source_silence_ns = 30'000'000'000;  // a source this silent is no longer beaconed
};

struct DemuxLimits {
  size_t queue_datagrams = DatagramQueue::kDefaultMaxDatagrams;
  size_t queue_bytes = DatagramQueue::kDefaultMaxBytes;
  size_t sources = 1'024;
  uint64_t reply_factor = 3;  // beacons and echoes to an address: at most this many times its bytes
};

// A code-switch announcement, with the address it came from, so that the
// receiving end applies it only from its validated peer.
struct CodeSwitchAnnouncement {
  uint64_t point = 0;
  uint8_t code = 0;  // 0 sliding, 1 block
  SocketAddress from;
  std::optional<SwitchingLink> link;  // the link it is for, when its sender names it
};

// The announcements the reader keeps for its end: the latest from each
// address, at most this many addresses (the oldest goes first).
inline constexpr size_t kKeptAnnouncements = 64;

enum class DemuxQueue : uint8_t { Block, Sliding };

struct DemuxConfig {
  DemuxRole role = DemuxRole::Receiver;
  std::optional<SocketAddress> peer;  // the sending end's peer: its only source of beacons
  DemuxTimings timings;
  DemuxLimits limits;
  LineSink say;  // empty: standard error
  std::optional<uint64_t> session;  // the sending end's sliding link, which the peer's probes name
};

// What the reader thread and its end share.
struct DemuxShared {
  explicit DemuxShared(const DemuxLimits& limits)
      : block(std::make_shared<DatagramQueue>(limits.queue_datagrams, limits.queue_bytes)),
        sliding(std::make_shared<DatagramQueue>(limits.queue_datagrams, limits.queue_bytes)) {}

  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> send_failures{0};
  std::atomic<uint64_t> beacon_source{0};  // receiving end: data datagrams received, from every source
  std::atomic<uint64_t> beacon_sink{0};    // sending end: the latest count its peer beaconed
  std::atomic<uint64_t> beacons_sent{0};
  std::atomic<uint64_t> sources{0};        // sources listed at this instant
  OptionalSwapCell<std::vector<CodeSwitchAnnouncement>> code_switches;  // oldest first
  std::shared_ptr<DatagramQueue> block;
  std::shared_ptr<DatagramQueue> sliding;
};

// A link end's reader thread, its queues and its counters. Dropping it stops
// and joins the thread (at most one pass, about 100 microseconds when idle).
class DemuxEnd {
 public:
  // Starts the reader on a duplicate of `link` (close-on-exec, non-blocking).
  static Result<std::unique_ptr<DemuxEnd>, IoFailure> start(std::shared_ptr<platform::UdpSocket> link,
                                                            DemuxConfig config);
  // Binds the link socket to `host`:`port` (bind_link_socket) and starts.
  static Result<std::unique_ptr<DemuxEnd>, IoFailure> bind(const std::string& host, uint16_t port,
                                                           DemuxConfig config);
  ~DemuxEnd();
  DemuxEnd(const DemuxEnd&) = delete;
  DemuxEnd& operator=(const DemuxEnd&) = delete;

  // A queue-mode socket over the link socket and one queue; data datagrams
  // it sends count into this end's data-sent counter when `count_sent`.
  DemuxSocket socket(DemuxQueue which, bool count_sent);

  const std::shared_ptr<platform::UdpSocket>& link() const noexcept { return link_; }
  // The link socket's own address.
  const SocketAddress& local() const noexcept { return local_; }
  const DemuxShared& shared() const noexcept { return *shared_; }
  DatagramQueue& queue(DemuxQueue which) const noexcept {
    return which == DemuxQueue::Block ? *shared_->block : *shared_->sliding;
  }

  // The announcements not yet taken, oldest first, emptying the cell.
  std::vector<CodeSwitchAnnouncement> take_switches();
  uint64_t data_sent() const noexcept { return data_sent_->load(std::memory_order_relaxed); }
  // True while the reader thread runs.
  bool alive() const noexcept { return shared_->running.load(std::memory_order_acquire); }

  // Sets the stop flag and joins the reader; once only.
  void stop() noexcept;

 private:
  DemuxEnd() = default;

  std::shared_ptr<platform::UdpSocket> link_;
  SocketAddress local_;
  std::shared_ptr<DemuxShared> shared_;
  std::shared_ptr<std::atomic<uint64_t>> data_sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  platform::SizedThread thread_;
};

}  // namespace qz::link
