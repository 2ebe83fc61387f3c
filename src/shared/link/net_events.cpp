/*
 * Counts routing messages on a background thread and publishes the totals through relaxed atomics.
 * The start instant and MTU are filled in before the thread exists; the thread then owns the
 * descriptor and closes it when its loop ends. Object and thread share the record and the control
 * flags through shared pointers, and stopping means raising a flag, then joining.
 */
#include "shared/link/net_events.h"

#include <exception>
#include <vector>

#include "core/utf8.h"
#include "platform/platform.h"
#include "platform/route_events.h"

namespace qz::link {

NetEventsWatcher NetEventsWatcher::start(std::optional<std::string> interface, NetEventsTimings timings,
                                         LineSink say) {
  NetEventsWatcher w;
  w.say_ = say ? std::move(say) : LineSink(write_error_line);
  w.events_ = std::make_shared<NetEvents>();
  w.events_->start_ns = platform::monotonic_ns();
  w.events_view_ = w.events_;
  w.control_ = std::make_shared<Control>();

  // A name that is not UTF-8 could not be printed in the watcher's lines.
  if (!interface)
    interface = platform::first_running_interface([](const char* name) noexcept { return utf8::valid(name); });
  if (interface) {
    auto mtu = platform::interface_mtu(*interface);
    // A missing or out-of-range MTU leaves the field at 0, unknown.
    if (mtu && *mtu >= 1 && *mtu <= 65535) w.events_->mtu.store(*mtu, std::memory_order_relaxed);
  }

  auto opened = platform::open_route_events();
  if (!opened.ok()) return w;
  const int fd = opened.value;
  (void)platform::set_receive_timeout(fd, timings.receive_timeout_ns);  // a failure here is ignored

  w.thread_ = std::make_unique<platform::SizedThread>();
  std::shared_ptr<NetEvents> events = w.events_;
  std::shared_ptr<Control> control = w.control_;
  // Set before the thread starts, so that a thread ending at once cannot have its false
  // overwritten by a late true.
  control->running.store(true, std::memory_order_release);
  // Captures copies of the shared pointers and nothing of w, which may be moved after this
  // returns.
  const bool started = w.thread_->start(size_t{2} << 20, [fd, events, control] {
    try {
      std::vector<uint8_t> buffer(8192);
      while (!control->stop.load(std::memory_order_relaxed)) {
        auto got = platform::receive_route_messages(fd, buffer.data(), buffer.size());
        if (!got.ok() || got.value == 0) continue;  // a time-out, an error or an empty read
        const uint64_t now = platform::monotonic_ns();
        events->events.fetch_add(got.value, std::memory_order_relaxed);
        // The three stores are relaxed, so a reader may see one of them before the others.
        events->last_event_ns.store(now > events->start_ns ? now - events->start_ns : 0, std::memory_order_relaxed);
        events->seen.store(1, std::memory_order_relaxed);
      }
    } catch (...) {
      control->faulted.store(true, std::memory_order_relaxed);
    }
    platform::close_descriptor(fd);
    control->running.store(false, std::memory_order_release);
  });
  if (started) w.thread_->set_name("net-events");
  // The thread body never ran, so the descriptor is closed here.
  if (!started) {
    control->running.store(false, std::memory_order_release);
    w.say_("quenzal: the net-events watcher thread was not spawned: " +
           platform::error_description(w.thread_->start_error()));
    platform::close_descriptor(fd);
    w.thread_.reset();
  }
  return w;
}

NetEventsWatcher::~NetEventsWatcher() { stop(); }

bool NetEventsWatcher::running() const noexcept {
  return control_ && control_->running.load(std::memory_order_acquire);
}

void NetEventsWatcher::stop() noexcept {
  // A moved-from watcher has no control block.
  if (!control_) return;
  control_->stop.store(true, std::memory_order_relaxed);
  if (thread_) {
    thread_->join();
    thread_.reset();
    // Read after the join, which makes the thread's relaxed store visible.
    if (control_->faulted.load(std::memory_order_relaxed)) {
      try {
        say_("quenzal: the net-events watcher ended by panic");
      } catch (...) {
      }
    }
  }
}

}  // namespace qz::link
