/*
 * Shares one UDP socket between two consumers by sorting what arrives by its first byte. A reader
 * thread receives on a duplicate of the link's socket, answers probes itself, keeps a list of data
 * sources, sends them beacons at a receiving end, and copies the rest into the block or the
 * sliding queue. DemuxSocket gives both a plain socket and one of these queues the same interface;
 * in queued form it reads from the queue but sends straight through the shared link socket.
 * DemuxEnd owns the thread, and the two sides exchange state through DemuxShared's atomics, queues
 * and code-switch cell.
 */
#include "shared/link/demux.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shared/link/control_frame.h"
#include "shared/link/formats.h"

namespace qz::link {

void write_error_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// ================================================================ sockets

Result<platform::UdpSocket, IoFailure> bind_udp(const std::string& host, uint16_t port) {
  platform::Resolved resolved = platform::resolve_udp(host, port);
  // Holds the newest open or bind error. A success returns from inside the loop, so 0 after it
  // means there was no address to try.
  int last = 0;
  for (const SocketAddress& a : resolved.addresses) {
    auto opened = platform::UdpSocket::open(a.family);
    if (!opened.ok()) {
      last = opened.error;
      continue;
    }
    last = opened.value.bind(a);
    if (last == 0) return std::move(opened.value);
  }
  if (last != 0) return err(IoFailure::os(last));
  return err(IoFailure::fixed(IoErrorKind::InvalidInput, "could not resolve to any addresses"));
}

// Port 0 lets the system choose a free port.
Result<platform::UdpSocket, IoFailure> bind_any_udp() { return bind_udp("0.0.0.0", 0); }

Result<platform::UdpSocket, IoFailure> bind_link_socket(const std::string& host, uint16_t port) {
  auto bound = bind_udp(host, port);
  if (!bound) return bound;
  if (int e = bound.value().set_nonblocking(true)) return err(IoFailure::os(e));
  (void)bound.value().set_receive_buffer(kLinkReceiveBufferBytes);  // a smaller grant is no failure
  return bound;
}

// Sets own_ and leaves queue_ null; the other methods tell the two forms apart by queue_.
DemuxSocket DemuxSocket::direct(platform::UdpSocket socket) {
  DemuxSocket s;
  s.own_ = std::make_unique<platform::UdpSocket>(std::move(socket));
  return s;
}

// The queue and the link are shared, so the socket stays usable after the DemuxEnd that made it is
// gone. A null data_sent turns counting off.
DemuxSocket DemuxSocket::queued(std::shared_ptr<DatagramQueue> queue, std::shared_ptr<platform::UdpSocket> link,
                                std::shared_ptr<std::atomic<uint64_t>> data_sent) {
  DemuxSocket s;
  s.queue_ = std::move(queue);
  s.link_ = std::move(link);
  s.data_sent_ = std::move(data_sent);
  return s;
}

DemuxSocket open_datagram_socket(platform::UdpSocket socket) { return DemuxSocket::direct(std::move(socket)); }

// An empty queue answers WouldBlock, as a non-blocking socket would, so callers need one code path
// for both forms. Only the queued form reports when the datagram arrived; a datagram longer than
// the buffer is cut in that form.
Result<DemuxSocket::Received, IoFailure> DemuxSocket::recv_from(std::span<uint8_t> buffer) {
  if (queue_) {
    auto taken = queue_->pop_into(buffer.data(), buffer.size());
    if (!taken) return err(IoFailure::fixed(IoErrorKind::WouldBlock, "demux queue empty"));
    return Received{taken->length, taken->from, taken->queued_ns};
  }
  auto got = own_->receive_from(buffer.data(), buffer.size());
  if (!got.ok()) return err(IoFailure::os(got.error));
  return Received{got.value.length, got.value.from};
}

Result<size_t, IoFailure> DemuxSocket::send(std::span<const uint8_t> datagram) {
  if (!queue_) {
    auto sent = own_->send(datagram.data(), datagram.size());
    if (!sent.ok()) return err(IoFailure::os(sent.error));
    return sent.value;
  }
  auto peer = peer_.borrow();
  if (!peer) return err(IoFailure::fixed(IoErrorKind::NotConnected, "demux send before connect"));
  auto sent = link_->send_to(datagram.data(), datagram.size(), *peer);
  if (!sent.ok()) return err(IoFailure::os(sent.error));
  // Counted once it has left: a send the buffer refused is retried, not lost.
  if (data_sent_ && !datagram.empty() && is_data_type(datagram[0])) data_sent_->fetch_add(1, std::memory_order_relaxed);
  return sent.value;
}

// Needs no earlier connect in either form, and does not change the stored peer.
Result<size_t, IoFailure> DemuxSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) {
  platform::UdpSocket& socket = queue_ ? *link_ : *own_;
  auto sent = socket.send_to(datagram.data(), datagram.size(), to);
  if (!sent.ok()) return err(IoFailure::os(sent.error));
  if (queue_ && data_sent_ && !datagram.empty() && is_data_type(datagram[0]))
    data_sent_->fetch_add(1, std::memory_order_relaxed);
  return sent.value;
}

// Answers how many datagrams from the front were sent, which can be fewer than given: a segmented
// send covers just the leading run, and the caller has to come back for the rest.
Result<size_t, IoFailure> DemuxSocket::send_many(std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty()) return size_t{0};
  std::optional<SocketAddress> to;
  if (queue_) {
    to = peer();
    if (!to) return err(IoFailure::fixed(IoErrorKind::NotConnected, "demux send before connect"));
  }
  platform::UdpSocket& socket = queue_ ? *link_ : *own_;
  // Looks at the first n datagrams only, those the socket accepted, so that the ones the caller
  // offers again are not counted twice.
  auto count_data = [&](size_t n) {
    if (!data_sent_) return;
    uint64_t data = 0;
    for (size_t i = 0; i < n; ++i)
      if (!datagrams[i].empty() && is_data_type(datagrams[i][0])) ++data;
    if (data != 0) data_sent_->fetch_add(data, std::memory_order_relaxed);
  };
  if (!segmentation_off_) {
    // The run at the front: datagrams of the first's size, the last of the
    // run possibly shorter, at most 64 and 64,000 bytes together.
    constexpr size_t kMaxSegments = 64, kMaxBytes = 64'000;
    // Sizes 1200, 1200, 700, 1200 give a run of 3: the 700 is shorter, so it joins and ends the
    // run. With equal sizes of 1200 the byte limit stops it at 53 datagrams (63,600 bytes). A
    // longer datagram than the first stops the run before it, and an empty first one gives no run,
    // leaving the plain path below.
    const size_t segment = datagrams[0].size();
    size_t run = 0, bytes = 0;
    while (run < datagrams.size() && run < kMaxSegments && segment != 0 && datagrams[run].size() <= segment &&
           bytes + datagrams[run].size() <= kMaxBytes) {
      bytes += datagrams[run].size();
      if (datagrams[run++].size() < segment) break;
    }
    if (run >= 2) {
      gathered_.clear();
      for (size_t i = 0; i < run; ++i) gathered_.insert(gathered_.end(), datagrams[i].begin(), datagrams[i].end());
      auto sent = socket.send_segmented(gathered_.data(), gathered_.size(), static_cast<uint16_t>(segment),
                                        to ? &*to : nullptr);
      if (sent.ok()) {
        count_data(run);
        return run;
      }
      // These four errors are taken to mean that segmentation does not work here: it is switched
      // off for this socket's later calls too, and the same datagrams go out by the plain path
      // below. Other errors, a full send buffer among them, go to the caller and leave
      // segmentation on.
      if (sent.error != EINVAL && sent.error != EIO && sent.error != ENOPROTOOPT && sent.error != EOPNOTSUPP)
        return err(IoFailure::os(sent.error));
      segmentation_off_ = true;
    }
  }
  auto sent = socket.send_many(datagrams.data(), datagrams.size(), to ? &*to : nullptr);
  if (!sent.ok()) return err(IoFailure::os(sent.error));
  count_data(sent.value);
  return sent.value;
}

// The queued form makes no system call. Connecting the link socket would make the kernel filter
// what the reader receives down to one address, so the peer is only stored here and passed along
// with each send.
Result<Unit, IoFailure> DemuxSocket::connect(const SocketAddress& peer) {
  if (!queue_) {
    if (int e = own_->connect(peer)) return err(IoFailure::os(e));
    return Unit{};
  }
  peer_.store(make_arc<SocketAddress>(peer));
  return Unit{};
}

// Nothing in the direct form even after connect, since there the peer is known to the kernel
// alone.
std::optional<SocketAddress> DemuxSocket::peer() const {
  auto p = peer_.borrow();
  if (!p) return std::nullopt;
  return *p;
}

// ================================================================ the reader

namespace {

// One source of data datagrams.
struct Source {
  SocketAddress address;
  // Renewed by every datagram from the address, probes included; it decides both which source is
  // replaced when the list is full and which is forgotten for silence.
  uint64_t last_heard_ns = 0;
  uint64_t data_received = 0;  // what its beacons carry
  // Together with bytes_out, this limits what is sent back to the address; see may_send.
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;      // beacons and echoes sent to it
};

// Once started, its members belong to the reader thread alone and need no locks. What others may
// see or change goes through shared_.
class DemuxReader {
 public:
  DemuxReader(platform::UdpSocket socket, std::shared_ptr<DemuxShared> shared, DemuxConfig config)
      : socket_(std::move(socket)), shared_(std::move(shared)), config_(std::move(config)) {
    if (!config_.say) config_.say = write_error_line;
    start_ns_ = platform::monotonic_ns();
    // Puts the first beacon a full interval after the start.
    last_beacon_ns_ = start_ns_;
  }

  void run() noexcept;

 private:
  void loop();
  void take(size_t n, const SocketAddress& from);
  void route(std::span<const uint8_t> d, const SocketAddress& from, Source* source);
  void keep_switch(const CodeSwitchAnnouncement& a);
  void push(DatagramQueue& q, const char* name, std::span<const uint8_t> d, const SocketAddress& from,
            bool urgent = false);
  void beacon(uint64_t now);
  Source* find(const SocketAddress& a);
  Source* admit(const SocketAddress& a, uint64_t now);
  bool may_send(const Source* s, size_t n) const;
  void reindex();
  bool stopping() const { return shared_->stop.load(std::memory_order_acquire); }

  platform::UdpSocket socket_;
  std::shared_ptr<DemuxShared> shared_;
  DemuxConfig config_;
  uint64_t start_ns_ = 0;
  uint64_t last_beacon_ns_ = 0;
  // Set from a socket error until a later pass gets through, so a lasting error is reported once
  // and not on each attempt.
  bool error_run_ = false;
  bool no_route_said_ = false;
  // Each receive overwrites it. The spans handed to route and push point in here, which works
  // because the queues copy the bytes.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferBytes, 0);
  std::vector<Source> sources_;  // in order of arrival (a replaced source takes its place)
  // Maps an address to its position in sources_, so a change to the order or the addresses there
  // has to be made here too.
  std::unordered_map<SocketAddress, size_t, platform::SocketAddressHash> index_;
};

// No exception may leave the thread's function. The loop returns normally only once stop is set,
// so the first message below means that an exception ended it early, and the second then gives its
// text.
void DemuxReader::run() noexcept {
  std::string fault;
  bool faulted = false;
  try {
    loop();
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "non-string panic payload";
  }
  // Reporting can itself throw, from building the string or from the configured say; that is
  // swallowed, as run is noexcept and would end the process.
  try {
    if (!stopping()) config_.say("quenzal: demux reader exited without a stop request");
    if (faulted) config_.say("quenzal: demux reader panicked: " + fault);
  } catch (...) {
  }
}

// Handles at most one datagram per pass, then looks at the beacon clock. A pass that found nothing
// to read also gets there, so beacons keep going out on a quiet link.
void DemuxReader::loop() {
  while (!stopping()) {
    auto got = socket_.receive_from(buffer_.data(), buffer_.size());
    if (!got.ok()) {
      const int e = got.error;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Never longer than the idle wait: the stop flag is seen within it.
        (void)socket_.wait_readable(config_.timings.idle_wait_ns);
      } else if (e != ETIMEDOUT && e != EINTR) {
        if (!error_run_) config_.say("quenzal: demux reader socket error: " + IoFailure::os(e).display());
        // Without the pause an error that persists would spin the thread. Beacons are still tried,
        // because the continue skips the call at the end of the pass.
        platform::sleep_ns(config_.timings.error_pause_ns);
        error_run_ = true;
        beacon(platform::monotonic_ns());
        continue;
      }
    } else {
      const size_t n = got.value.length;
      if (n >= kProbeBytes && buffer_[0] == kProbeType) {
        // Answered at once, before anything else; the pass ends here.
        const uint64_t now = platform::monotonic_ns();
        // A lookup only: a probe from an unknown address is answered but does not earn it a place
        // among the sources.
        Source* s = find(got.value.from);
        if (s != nullptr) {
          s->last_heard_ns = now;
          s->bytes_in += n;
        }
        if (may_send(s, kProbeBytes)) {
          auto echo = build_probe_echo(std::span<const uint8_t>(buffer_.data(), n));
          auto sent = socket_.send_to(echo.data(), echo.size(), got.value.from);
          if (!sent.ok()) {
            shared_->send_failures.fetch_add(1, std::memory_order_relaxed);
          } else if (s != nullptr) {
            s->bytes_out += echo.size();
          }
        }
        // The peer has heard this end's sliding link: the half learns it in
        // order with the feedback that came before.
        if (config_.session && config_.peer && *config_.peer == got.value.from) {
          // A probe of another session, or from an address other than the peer, has had its echo
          // by now but does not reach the queue.
          const auto probe = parse_probe(ByteView(buffer_.data(), n), kProbeType);
          if (probe && probe->session == *config_.session)
            push(*shared_->sliding, "sliding", std::span<const uint8_t>(buffer_.data(), n), got.value.from);
        }
        continue;
      }
      take(n, got.value.from);
    }
    if (error_run_) {
      config_.say("quenzal: demux reader socket recovered");
      error_run_ = false;
    }
    beacon(platform::monotonic_ns());
  }
}

// The order matters: the source is found or admitted first, so that the datagram that introduces
// it already counts in its byte allowance and in the total its beacons carry.
void DemuxReader::take(size_t n, const SocketAddress& from) {
  const uint64_t now = platform::monotonic_ns();
  std::span<const uint8_t> d(buffer_.data(), n);
  const uint8_t c = n == 0 ? 0 : d[0];
  Source* s = find(from);
  // Only data earns a place in the list; control frames and strays from unknown addresses are
  // still routed, with no source to account them to.
  if (s == nullptr && is_data_type(c)) s = admit(from, now);
  if (s != nullptr) {
    s->last_heard_ns = now;
    s->bytes_in += n;
  }
  if (config_.role == DemuxRole::Receiver && is_data_type(c)) {
    // This total runs over all sources, while data_received below counts for one address and
    // starts again at zero if that address is dropped and returns.
    shared_->beacon_source.fetch_add(1, std::memory_order_relaxed);
    if (s != nullptr) ++s->data_received;
  }
  route(d, from, s);
}

// Sorts by type byte: shards and control frames to the block queue, types 10 to 19 to the sliding
// queue. Code switches and beacons are consumed here, and one that does not parse falls through to
// the message at the end.
void DemuxReader::route(std::span<const uint8_t> d, const SocketAddress& from, Source*) {
  const uint8_t c = d.empty() ? 0 : d[0];
  if (c == kShardType || c == kControlType) {
    // A challenge or its answer goes ahead of any data: a moved sender is
    // served again only once that frame has made its round.
    push(*shared_->block, "block", d, from, c == kControlType && is_challenge_frame(d));
    return;
  }
  if (c >= 10 && c <= 19) {
    push(*shared_->sliding, "sliding", d, from);
    return;
  }
  if (c == kCodeSwitchType) {
    if (auto sw = parse_code_switch(d)) {
      if (config_.role == DemuxRole::Receiver) keep_switch(CodeSwitchAnnouncement{sw->point, sw->code, from, sw->link});
      // At a sending end it is a stray: a sender of another link still
      // announcing to this port, which a receiver had before.
      return;
    }
  }
  if (c == kBeaconType) {
    if (auto count = parse_beacon(d)) {
      if (config_.role == DemuxRole::Sender && config_.peer && *config_.peer == from) {
        // Replaces the earlier value instead of adding to it, since a beacon carries a running
        // total.
        shared_->beacon_sink.store(*count, std::memory_order_relaxed);
      }
      // Any other beacon is a stray: a receiver beacons to every address
      // it heard for half a minute, and this port may have been one of
      // them (a sender of another link had it before).
      return;
    }
  }
  // Only what no end of the link sends (another type, or a frame too short
  // for its type) is said, once.
  if (!no_route_said_) {
    no_route_said_ = true;
    config_.say("quenzal: demux has no route for a datagram from " + from.display() + ", first byte " +
                std::to_string(c) + ", " + std::to_string(d.size()) + " bytes - it is being discarded");
  }
}

// The end takes the whole list at once; the reader, the only writer, puts
// a new list in its place unless the end took it meanwhile, when it starts
// again from the empty cell.
void DemuxReader::keep_switch(const CodeSwitchAnnouncement& a) {
  for (;;) {
    // A published list is never edited in place, because the end may have taken it and be reading
    // it; each attempt builds a fresh one.
    Arc<std::vector<CodeSwitchAnnouncement>> current = shared_->code_switches.load();
    auto next = make_arc<std::vector<CodeSwitchAnnouncement>>();
    if (current) {
      // Leaving out the sender's earlier entry keeps one announcement per address and puts the
      // newest last, so the front entry is the one to give up when the list is full.
      for (const CodeSwitchAnnouncement& kept : *current)
        if (!(kept.from == a.from)) next->push_back(kept);
    }
    if (next->size() >= kKeptAnnouncements) next->erase(next->begin());
    next->push_back(a);
    if (shared_->code_switches.compare_and_swap(current, std::move(next))) return;
  }
}

// The reader thread is the sole caller, which meets the queues' rule of a single producer. Later
// drops of the same run are counted by the queue but not reported.
void DemuxReader::push(DatagramQueue& q, const char* name, std::span<const uint8_t> d, const SocketAddress& from,
                       bool urgent) {
  const DatagramQueue::Pushed pushed = urgent ? q.push_urgent(d, from) : q.push(d, from);
  if (pushed == DatagramQueue::Pushed::FirstDropOfARun)
    config_.say(std::string("quenzal: demux ") + name + " queue is full - datagrams are dropped until it is read");
}

// The pointer goes into sources_ and is good until the list next grows or shrinks, so it must not
// be kept from one pass to the next.
Source* DemuxReader::find(const SocketAddress& a) {
  auto it = index_.find(a);
  return it == index_.end() ? nullptr : &sources_[it->second];
}

// A new entry starts with all its counts at zero. The answer is null only when the configured
// limit is 0.
Source* DemuxReader::admit(const SocketAddress& a, uint64_t now) {
  if (sources_.size() < config_.limits.sources) {
    sources_.push_back(Source{a, now, 0, 0, 0});
    index_.emplace(a, sources_.size() - 1);
    shared_->sources.store(sources_.size(), std::memory_order_relaxed);
    return &sources_.back();
  }
  if (sources_.empty()) return nullptr;
  // Full: the new source takes the place of the one silent longest.
  size_t oldest = 0;
  // On a tie the lower position goes: last-heard times 50, 20, 20 replace position 1.
  for (size_t i = 1; i < sources_.size(); ++i)
    if (sources_[i].last_heard_ns < sources_[oldest].last_heard_ns) oldest = i;
  // Must come before the overwrite, while the slot still holds the old address, which is the key
  // to erase. The other positions do not move, so the index needs no rebuild.
  index_.erase(sources_[oldest].address);
  sources_[oldest] = Source{a, now, 0, 0, 0};
  index_.emplace(a, oldest);
  return &sources_[oldest];
}

bool DemuxReader::may_send(const Source* s, size_t n) const {
  // An address not listed sent no data: only an echo goes to it, never
  // larger than the probe it answers.
  if (s == nullptr) return true;
  // With a reply_factor of 3, a source that has sent 1,000 bytes may get 3,000 back in all; after
  // 2,990, ten more are allowed and eleven are not. This keeps a forged source address from
  // drawing much more traffic than was sent in its name.
  return s->bytes_out + n <= config_.limits.reply_factor * s->bytes_in;
}

// Needed after removals, which shift the later sources to lower positions and leave the index
// pointing at the wrong ones.
void DemuxReader::reindex() {
  index_.clear();
  for (size_t i = 0; i < sources_.size(); ++i) index_.emplace(sources_[i].address, i);
  shared_->sources.store(sources_.size(), std::memory_order_relaxed);
}

void DemuxReader::beacon(uint64_t now) {
  if (config_.role != DemuxRole::Receiver) return;
  // An instant in the future counts as not yet.
  if (now < last_beacon_ns_ || now - last_beacon_ns_ < config_.timings.beacon_interval_ns) return;
  // Set even if no beacon goes out below. The next interval runs from this moment, so a late pass
  // shifts the rhythm and does not cause a burst to catch up.
  last_beacon_ns_ = now;
  const size_t before = sources_.size();
  // The first comparison keeps the unsigned subtraction from wrapping, which would make a source
  // heard after now look silent for ages.
  std::erase_if(sources_, [&](const Source& s) {
    return now >= s.last_heard_ns && now - s.last_heard_ns >= config_.timings.source_silence_ns;
  });
  if (sources_.size() != before) reindex();
  for (Source& s : sources_) {
    if (!s.address.is_ip()) {
      shared_->send_failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Skipped, not dropped: the source gets beacons again once it has sent enough to raise its
    // allowance.
    if (!may_send(&s, kBeaconBytes)) continue;
    auto b = build_beacon(s.data_received);
    auto sent = socket_.send_to(b.data(), b.size(), s.address);
    if (!sent.ok()) {
      shared_->send_failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Charged only after a successful send, so a failed one does not use up the source's
    // allowance.
    s.bytes_out += b.size();
    shared_->beacons_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// ================================================================ the end

Result<std::unique_ptr<DemuxEnd>, IoFailure> DemuxEnd::start(std::shared_ptr<platform::UdpSocket> link,
                                                              DemuxConfig config) {
  // The reader gets a descriptor of its own for the same socket, while link_ stays with the
  // senders.
  auto dup = link->duplicate();
  if (!dup.ok()) return err(IoFailure::os(dup.error));
  // The loop depends on this: a blocking receive on a quiet link would never return to check the
  // stop flag or the beacon clock.
  if (int e = dup.value.set_nonblocking(true)) return err(IoFailure::os(e));
  auto local = link->local_address();
  if (!local.ok()) return err(IoFailure::os(local.error));
  std::unique_ptr<DemuxEnd> end(new DemuxEnd());
  end->local_ = local.value;
  end->link_ = std::move(link);
  end->shared_ = std::make_shared<DemuxShared>(config.limits);
  // Set before the thread exists, so that running cannot read false between a successful start and
  // the thread's first step, nor overwrite the false that a quickly ending thread stores.
  end->shared_->running.store(true, std::memory_order_release);
  auto reader = std::make_shared<DemuxReader>(std::move(dup.value), end->shared_, std::move(config));
  std::shared_ptr<DemuxShared> shared = end->shared_;
  // The closure holds its own references to the reader and the shared state, which therefore last
  // as long as the thread needs them.
  if (!end->thread_.start(size_t{2} << 20, [reader, shared] {
        reader->run();
        shared->running.store(false, std::memory_order_release);
      })) {
    shared->running.store(false, std::memory_order_release);
    return err(IoFailure::os(end->thread_.start_error()));
  }
  return end;
}

Result<std::unique_ptr<DemuxEnd>, IoFailure> DemuxEnd::bind(const std::string& host, uint16_t port,
                                                             DemuxConfig config) {
  auto bound = bind_link_socket(host, port);
  if (!bound) return err(std::move(bound.error()));
  return start(std::make_shared<platform::UdpSocket>(std::move(bound.value())), std::move(config));
}

DemuxEnd::~DemuxEnd() { stop(); }

// Blocks until the reader has left its loop, which can take as long as one idle wait or one error
// pause. Does nothing if start failed before the shared state was made.
void DemuxEnd::stop() noexcept {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  thread_.join();
}

DemuxSocket DemuxEnd::socket(DemuxQueue which, bool count_sent) {
  return DemuxSocket::queued(which == DemuxQueue::Block ? shared_->block : shared_->sliding, link_,
                             count_sent ? data_sent_ : nullptr);
}

// Empties the cell, so an announcement is handed out once. The list is copied, not moved from,
// because the reader may still hold a reference to it in keep_switch.
std::vector<CodeSwitchAnnouncement> DemuxEnd::take_switches() {
  Arc<std::vector<CodeSwitchAnnouncement>> a = shared_->code_switches.take();
  if (!a) return {};
  return *a;
}

}  // namespace qz::link
