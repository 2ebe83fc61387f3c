/*
 * Opens the two ends of a sliding-code link: each open sets the demultiplexer's role and peer,
 * binds it, then builds the half over a socket from its sliding queue. A failed bind or connect is
 * returned to the caller, while failed random bytes go to fault.
 */
#include "shared/link/rlc_ends.h"

#include <utility>

#include "platform/platform.h"

namespace qz::link {

uint64_t new_session_id() {
  uint64_t id = 0;
  // Zero is drawn again because open reads a session id of 0 as unset.
  while (id == 0)
    if (!platform::random_bytes(&id, sizeof id)) fault("no random bytes for a session id");
  return id;
}

Result<RlcSenderEnd, IoFailure> RlcSenderEnd::open(RlcSenderConfig config, const std::string& host, uint16_t port,
                                                   DemuxConfig demux) {
  // Settled before the demultiplexer is configured, so that it and the sender half get the same
  // id.
  if (config.session_id == 0) config.session_id = new_session_id();
  demux.role = DemuxRole::Sender;
  demux.peer = config.peer;
  demux.session = config.session_id;
  if (!demux.say) demux.say = config.say;
  auto started = DemuxEnd::bind(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  RlcSenderEnd e;
  e.end = std::move(started.value());
  e.local = e.end->local();
  DemuxSocket socket = e.end->socket(DemuxQueue::Sliding, true);
  if (auto c = socket.connect(config.peer); !c) return err(std::move(c.error()));
  config.wait_for_probe = true;
  e.half = std::make_unique<RlcSender>(std::move(socket), std::move(config));
  return e;
}

Result<RlcReceiverEnd, IoFailure> RlcReceiverEnd::open(RlcReceiverConfig config, const std::string& host,
                                                       uint16_t port, DemuxConfig demux) {
  demux.role = DemuxRole::Receiver;
  // Any peer the caller set is dropped: the receiver half learns addresses from arriving
  // datagrams.
  demux.peer.reset();
  if (!demux.say) demux.say = config.say;
  auto started = DemuxEnd::bind(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  RlcReceiverEnd e;
  e.end = std::move(started.value());
  e.local = e.end->local();
  e.half = std::make_unique<RlcReceiver>(e.end->socket(DemuxQueue::Sliding, false), std::move(config));
  return e;
}

}  // namespace qz::link
