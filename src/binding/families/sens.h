// The Python classes of the sens link's two ends. Each is bound to the
// thread that made it and takes itself alone to drive the link.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "shared/link/receiver_link.h"
#include "shared/link/sender_link.h"

namespace qz::py {

// An end's link, dropped with the interpreter let go: a sender serves its
// receiver for up to a second, and stopping the threads may take a receive
// time-out of the watcher. While the interpreter finalizes
// the drop keeps it: a thread that lets it go then may be kept from taking
// it back, and only the finalizing thread runs Python by then, so the wait
// holds up no other thread.
template <class Link>
struct LinkHolder {
  std::unique_ptr<Link> link;

  explicit LinkHolder(std::unique_ptr<Link> l) noexcept : link(std::move(l)) {}
  LinkHolder(LinkHolder&&) noexcept = default;
  LinkHolder& operator=(LinkHolder&&) noexcept = default;
  ~LinkHolder() {
    if (!link) return;
    if (PyThreadState_GetUnchecked() != nullptr && !Py_IsFinalizing()) {
      without_interpreter([&] { link.reset(); });
    } else {
      link.reset();
    }
  }
  Link& operator*() const noexcept { return *link; }
  Link* operator->() const noexcept { return link.get(); }
};

struct SensSenderClass : Class<SensSenderClass, LinkHolder<link::SenderLink>, Kind::Unsendable> {
  static constexpr std::string_view kName = "SensSender";
  static ClassRecord record;
};

struct SensReceiverClass : Class<SensReceiverClass, LinkHolder<link::ReceiverLink>, Kind::Unsendable> {
  static constexpr std::string_view kName = "SensReceiver";
  static ClassRecord record;
};

}  // namespace qz::py
