/*
 * Passes UDP datagrams between a client and a target on the loopback from one thread, losing,
 * delaying and doubling some on the way. start opens the sockets and fills State before the thread
 * begins. In run, a received datagram goes through impair, which drops it, sends it at once
 * through send_now or queues it by due time; each turn of the loop first sends what has come due.
 * While the thread runs, other threads reach it through the atomic loss, delay and stop flag and
 * through the counts, which a mutex guards. It must be joined before State is destroyed, which the
 * destructor sees to.
 */
#include "impair_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace qz::testing {

namespace {

// A steady clock, so that setting the system time does not shift the due times of queued
// datagrams.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns -1 on failure, with nothing left open. Port 0 lets the system choose one. The socket
// must be non-blocking, because run reads it until a receive fails.
int udp_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finds out which port the system chose after a bind to port 0; gives 0 on failure.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

struct ImpairProxy::State {
  int listen_fd = -1;
  std::deque<int> upstream;  // newest last; a few old ones kept for what comes back
  sockaddr_in target{};
  // Where the latest client datagram came from; meaningful once has_client is set. Until then,
  // replies are discarded.
  sockaddr_in client{};
  bool has_client = false;
  // Drawn from by the proxy's thread alone. A draw added, removed or moved in impair changes every
  // later choice for the same seed.
  std::mt19937_64 random;
  bool in_burst = false;
  uint64_t since_rebind = 0;

  struct Pending {
    uint64_t due = 0;
    uint64_t order = 0;
    bool forward = true;
    std::vector<uint8_t> bytes;
    // With std::greater this puts the earliest due time on top. Equal times go by arrival: of two
    // due at 500 with orders 3 and 4, order 3 leaves first.
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
  uint64_t order = 0;

  mutable std::mutex counts_mutex;
  ImpairCounts counts;

  // listen_fd may still be -1 when start failed, while upstream holds opened sockets alone.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : upstream) ::close(fd);
  }
  // The range is 0 up to but not including 1, so chance() < p fails for p = 0 and holds for p = 1.
  double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
  void count(uint64_t ImpairCounts::* field) {
    std::lock_guard<std::mutex> g(counts_mutex);
    ++(counts.*field);
  }
};

std::unique_ptr<ImpairProxy> ImpairProxy::start(uint16_t target_port, const ImpairSettings& settings,
                                                uint16_t listen_port) {
  std::unique_ptr<ImpairProxy> p(new ImpairProxy());
  p->settings_ = settings;
  // The atomics hold the values that can change during the run; settings_ keeps those given at the
  // start.
  p->loss_.store(settings.loss, std::memory_order_relaxed);
  p->delay_us_.store(settings.delay_us, std::memory_order_relaxed);
  p->state_ = std::make_unique<State>();
  State& s = *p->state_;
  s.random.seed(settings.seed);
  s.target = loopback(target_port);
  s.listen_fd = udp_socket(listen_port);
  const int up = udp_socket(0);
  // A listening socket that did open is closed by State's destructor. The upstream one is not in
  // State yet, so it is closed here.
  if (s.listen_fd < 0 || up < 0) {
    if (up >= 0) ::close(up);
    return nullptr;
  }
  s.upstream.push_back(up);
  p->listen_port_ = port_of(s.listen_fd);
  // Started last, since run uses everything set above. The raw pointer stays good when the
  // unique_ptr is moved, and the destructor joins the thread.
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

ImpairProxy::~ImpairProxy() { stop(); }

// The loop polls for at most 5 ms, so it soon sees the flag. Datagrams still queued are not sent.
// A second call finds nothing to join.
void ImpairProxy::stop() noexcept {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

ImpairCounts ImpairProxy::counts() const noexcept {
  std::lock_guard<std::mutex> g(state_->counts_mutex);
  return state_->counts;
}

// Loss and delay are shown as they stand now, the other settings as given at the start.
std::string ImpairProxy::summary() const {
  const ImpairCounts c = counts();
  char line[512];
  std::snprintf(line, sizeof line,
                "impair seed=%llu loss=%.3f burst=%.3f/%.3f delay=%lluus jitter=%lluus return_delay=%lluus dup=%.3f "
                "rebind=%llu: "
                "forwarded=%llu dropped=%llu (in bursts %llu) duplicated=%llu delayed=%llu rebinds=%llu "
                "returned=%llu returned_dropped=%llu",
                static_cast<unsigned long long>(settings_.seed), loss_.load(std::memory_order_relaxed),
                settings_.burst_enter, settings_.burst_leave,
                static_cast<unsigned long long>(delay_us_.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(settings_.jitter_us),
                static_cast<unsigned long long>(settings_.return_delay_us), settings_.duplicate,
                static_cast<unsigned long long>(settings_.rebind_every), static_cast<unsigned long long>(c.forwarded),
                static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.burst_dropped),
                static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.delayed),
                static_cast<unsigned long long>(c.rebinds), static_cast<unsigned long long>(c.returned),
                static_cast<unsigned long long>(c.returned_dropped));
  return line;
}

void ImpairProxy::run() noexcept {
  State& s = *state_;
  const ImpairSettings& cfg = settings_;
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);

  auto send_now = [&](const State::Pending& p) {
    if (p.forward) {
      ::sendto(s.upstream.back(), p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&s.target),
               sizeof s.target);
      s.count(&ImpairCounts::forwarded);
      // The move comes after the send: with rebind_every = 3, datagrams 1 to 3 leave from the old
      // port and the fourth from the new one. Duplicates count too. If no new socket can be made,
      // the old one stays in use.
      if (cfg.rebind_every > 0 && ++s.since_rebind >= cfg.rebind_every) {
        s.since_rebind = 0;
        const int fd = udp_socket(0);
        if (fd >= 0) {
          s.upstream.push_back(fd);
          if (s.upstream.size() > 4) {
            ::close(s.upstream.front());
            s.upstream.pop_front();
          }
          s.count(&ImpairCounts::rebinds);
        }
      }
    } else if (s.has_client) {
      ::sendto(s.listen_fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&s.client),
               sizeof s.client);
      s.count(&ImpairCounts::returned);
    }
  };

  // The impairments of one datagram: dropped, or scheduled (once or twice).
  auto impair = [&](bool forward, const uint8_t* data, size_t n) {
    const bool impaired = forward || cfg.both_ways;
    if (impaired) {
      const double loss = loss_.load(std::memory_order_relaxed);
      // At zero loss the test stops before chance(), so no random number is used up.
      bool lost = loss > 0 && s.chance() < loss;
      if (cfg.burst_enter > 0) {
        // The burst state steps first and then decides this same datagram: the one that enters a
        // burst is lost, the one that leaves it passes. With burst_leave = 0.25 a burst lasts 4
        // datagrams on average.
        if (s.in_burst) s.in_burst = !(s.chance() < cfg.burst_leave);
        else s.in_burst = s.chance() < cfg.burst_enter;
        // A datagram already lost independently is not counted as a burst loss as well.
        if (s.in_burst && !lost) {
          lost = true;
          s.count(&ImpairCounts::burst_dropped);
        }
      }
      if (lost) {
        s.count(forward ? &ImpairCounts::dropped : &ImpairCounts::returned_dropped);
        return;
      }
    }
    const int copies = impaired && cfg.duplicate > 0 && s.chance() < cfg.duplicate ? 2 : 1;
    if (copies == 2) s.count(&ImpairCounts::duplicated);
    for (int i = 0; i < copies; ++i) {
      State::Pending p;
      p.forward = forward;
      p.bytes.assign(data, data + n);
      p.order = s.order++;
      // set_delay_us affects the forward direction; impaired replies keep the delay from the
      // settings.
      uint64_t delay = !impaired ? cfg.return_delay_us
                       : forward  ? delay_us_.load(std::memory_order_relaxed)
                                  : cfg.delay_us;
      // The + 1 makes the upper bound reachable: a jitter of 200 adds 0 to 200 microseconds. Each
      // copy draws its own, so duplicates can arrive apart.
      if (impaired && cfg.jitter_us > 0) delay += s.random() % (cfg.jitter_us + 1);
      // Goes out now, ahead of datagrams that came earlier but are still queued.
      if (delay == 0) {
        send_now(p);
        continue;
      }
      s.count(&ImpairCounts::delayed);
      p.due = now_ns() + delay * 1000;
      s.pending.push(std::move(p));
    }
  };

  while (!stop_.load(std::memory_order_acquire)) {
    // Release what is due.
    const uint64_t now = now_ns();
    while (!s.pending.empty() && s.pending.top().due <= now) {
      send_now(s.pending.top());
      s.pending.pop();
    }
    int timeout_ms = 5;
    if (!s.pending.empty()) {
      const uint64_t wait = s.pending.top().due > now ? s.pending.top().due - now : 0;
      // Rounded down so that poll does not oversleep: 3.7 ms gives 3, less than 1 ms gives 0, and
      // 12 ms is held to 5.
      timeout_ms = static_cast<int>(std::min<uint64_t>(wait / 1'000'000, 5));
    }
    // Built anew each turn because a rebind changes upstream. The listening socket must stay at
    // index 0, which the reading loop takes as the client's side.
    std::vector<pollfd> fds;
    fds.push_back({s.listen_fd, POLLIN, 0});
    for (int fd : s.upstream) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // At most 64 reads per socket and turn, so a busy one cannot hold up the others or the
      // datagrams that are due.
      for (int burst = 0; burst < 64; ++burst) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Normally the socket is just empty. A datagram of zero length gives n = 0 and is passed
        // on.
        if (n < 0) break;
        if (i == 0) {
          s.client = from;
          s.has_client = true;
          impair(true, buf.data(), static_cast<size_t>(n));
        } else {
          impair(false, buf.data(), static_cast<size_t>(n));
        }
      }
    }
  }
}

}  // namespace qz::testing
