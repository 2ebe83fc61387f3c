// udp_impair: the impairment proxy as a program, for tests outside C++.
//
//   udp_impair --target PORT [--listen PORT] [--seed N] [--loss P]
//              [--burst ENTER,LEAVE] [--delay US] [--jitter US] [--dup P]
//              [--rebind N] [--both-ways] [--return-delay US]
//
// Prints "listening on PORT" once ready, runs until its standard input
// closes (or SIGTERM), then prints the summary of what it injected. A line
// "loss P" on its standard input sets the loss from then on, "delay US" the
// delay of what is forwarded; each is answered with the same line once the
// change is made.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "impair_proxy.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  qz::testing::ImpairSettings s;
  unsigned long target = 0, listen = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "udp_impair: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--target") target = std::strtoul(value(), nullptr, 10);
    else if (a == "--listen") listen = std::strtoul(value(), nullptr, 10);
    else if (a == "--seed") s.seed = std::strtoull(value(), nullptr, 10);
    else if (a == "--loss") s.loss = std::strtod(value(), nullptr);
    else if (a == "--burst") {
      const char* v = value();
      s.burst_enter = std::strtod(v, nullptr);
      const char* comma = std::strchr(v, ',');
      s.burst_leave = comma ? std::strtod(comma + 1, nullptr) : 1.0;
    } else if (a == "--delay") s.delay_us = std::strtoull(value(), nullptr, 10);
    else if (a == "--jitter") s.jitter_us = std::strtoull(value(), nullptr, 10);
    else if (a == "--dup") s.duplicate = std::strtod(value(), nullptr);
    else if (a == "--rebind") s.rebind_every = std::strtoull(value(), nullptr, 10);
    else if (a == "--both-ways") s.both_ways = true;
    else if (a == "--return-delay") s.return_delay_us = std::strtoull(value(), nullptr, 10);
    else {
      std::fprintf(stderr, "udp_impair: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (target == 0 || target > 65535 || listen > 65535) {
    std::fprintf(stderr, "udp_impair: --target PORT is required\n");
    return 2;
  }
  auto proxy = qz::testing::ImpairProxy::start(static_cast<uint16_t>(target), s, static_cast<uint16_t>(listen));
  if (!proxy) {
    std::fprintf(stderr, "udp_impair: could not open its sockets\n");
    return 1;
  }
  std::signal(SIGTERM, on_term);
  std::printf("listening on %u\n", proxy->port());
  std::fflush(stdout);
  char chunk[256];
  std::string line;
  while (!g_stop) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0) continue;
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
      const std::string command = line.substr(0, end);
      if (command.rfind("loss ", 0) == 0) {
        const double loss = std::strtod(command.c_str() + 5, nullptr);
        proxy->set_loss(loss);
        std::printf("loss %.3f\n", loss);
        std::fflush(stdout);
      } else if (command.rfind("delay ", 0) == 0) {
        const unsigned long long delay = std::strtoull(command.c_str() + 6, nullptr, 10);
        proxy->set_delay_us(delay);
        std::printf("delay %llu\n", delay);
        std::fflush(stdout);
      }
    }
  }
  proxy->stop();
  std::printf("%s\n", proxy->summary().c_str());
  return 0;
}
