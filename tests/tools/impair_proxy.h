// A seeded user-space UDP impairment proxy for the link's tests (the
// machine has no tc netem).
//
// A client (the sending end of a link) sends to the proxy's port on
// 127.0.0.1; the proxy forwards each datagram to the target from an
// upstream socket of its own, after the impairments: independent loss,
// Gilbert bursts, a delay with uniform jitter (which reorders datagrams
// closer together than the jitter), duplication, and a move of the upstream
// socket to a new source port every so many datagrams. What the target
// sends back to any upstream socket the proxy has used goes to the client's
// last address, unimpaired unless asked (a plain delay may still be put on
// it). The loss and the delay can be changed while the proxy runs. Every
// random choice comes from one generator seeded by the settings, so a run
// can be repeated; the summary says what was injected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qz::testing {

struct ImpairSettings {
  uint64_t seed = 1;
  double loss = 0.0;          // independent loss, per datagram
  double burst_enter = 0.0;   // Gilbert: chance to enter a loss burst (0: no bursts)
  double burst_leave = 1.0;   // chance to leave it (mean burst 1 / leave)
  uint64_t delay_us = 0;
  uint64_t jitter_us = 0;     // a uniform extra delay of 0 .. jitter
  double duplicate = 0.0;     // a second copy, impaired alike
  uint64_t rebind_every = 0;  // forward datagrams between moves of the upstream port; 0 never
  bool both_ways = false;     // impair what comes back as well
  uint64_t return_delay_us = 0;  // delay of what comes back when it is not impaired
};

struct ImpairCounts {
  uint64_t forwarded = 0;   // client to target, sent
  uint64_t dropped = 0;     // lost, alone or in a burst
  uint64_t burst_dropped = 0;
  uint64_t duplicated = 0;
  uint64_t delayed = 0;
  uint64_t rebinds = 0;
  uint64_t returned = 0;    // target to client, sent
  uint64_t returned_dropped = 0;
};

class ImpairProxy {
 public:
  // Listens on 127.0.0.1 (an ephemeral port unless `listen_port`) and
  // forwards to 127.0.0.1:`target_port`. Null when a socket cannot be made.
  static std::unique_ptr<ImpairProxy> start(uint16_t target_port, const ImpairSettings& settings,
                                            uint16_t listen_port = 0);
  ~ImpairProxy();
  ImpairProxy(const ImpairProxy&) = delete;
  ImpairProxy& operator=(const ImpairProxy&) = delete;

  uint16_t port() const noexcept { return listen_port_; }
  // The independent loss from the next datagram on (the seed's sequence
  // goes on).
  void set_loss(double loss) noexcept { loss_.store(loss, std::memory_order_relaxed); }
  // The delay of what is forwarded from the next datagram on: a rise and a
  // fall make a spike that later datagrams overtake.
  void set_delay_us(uint64_t delay_us) noexcept { delay_us_.store(delay_us, std::memory_order_relaxed); }
  ImpairCounts counts() const noexcept;
  // "impair seed=... loss=... forwarded=... dropped=... (bursts ...) duplicated=... delayed=...
  //  rebinds=... returned=..."
  std::string summary() const;
  void stop() noexcept;

 private:
  ImpairProxy() = default;
  void run() noexcept;

  struct State;
  std::unique_ptr<State> state_;
  ImpairSettings settings_;
  uint16_t listen_port_ = 0;
  std::atomic<double> loss_{0.0};
  std::atomic<uint64_t> delay_us_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qz::testing
