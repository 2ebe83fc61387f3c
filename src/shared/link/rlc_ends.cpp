#include "shared/link/rlc_ends.h"

#include <utility>

#include "platform/platform.h"

namespace qz::link {

namespace {

Result<std::pair<std::unique_ptr<DemuxEnd>, SocketAddress>, IoFailure> start_end(const std::string& host,
                                                                                 uint16_t port, DemuxConfig demux) {
  auto bound = bind_link_socket(host, port);
  if (!bound) return err(std::move(bound.error()));
  auto local = bound.value().local_address();
  if (!local.ok()) return err(IoFailure::os(local.error));
  auto started = DemuxEnd::start(std::make_shared<platform::UdpSocket>(std::move(bound.value())), std::move(demux));
  if (!started) return err(std::move(started.error()));
  return std::pair{std::move(started.value()), local.value};
}

}  // namespace

uint64_t new_session_id() {
  uint64_t id = 0;
  while (id == 0)
    if (!platform::random_bytes(&id, sizeof id)) fault("no random bytes for a session id");
  return id;
}

Result<RlcSenderEnd, IoFailure> RlcSenderEnd::open(RlcSenderConfig config, const std::string& host, uint16_t port,
                                                   DemuxConfig demux) {
  demux.role = DemuxRole::Sender;
  demux.peer = config.peer;
  if (!demux.say) demux.say = config.say;
  auto started = start_end(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  RlcSenderEnd e;
  e.end = std::move(started.value().first);
  e.local = started.value().second;
  DemuxSocket socket = e.end->socket(DemuxQueue::Sliding, true);
  if (auto c = socket.connect(config.peer); !c) return err(std::move(c.error()));
  if (config.session_id == 0) config.session_id = new_session_id();
  e.half = std::make_unique<RlcSender>(std::move(socket), std::move(config));
  return e;
}

Result<RlcReceiverEnd, IoFailure> RlcReceiverEnd::open(RlcReceiverConfig config, const std::string& host,
                                                       uint16_t port, DemuxConfig demux) {
  demux.role = DemuxRole::Receiver;
  demux.peer.reset();
  if (!demux.say) demux.say = config.say;
  auto started = start_end(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  RlcReceiverEnd e;
  e.end = std::move(started.value().first);
  e.local = started.value().second;
  e.half = std::make_unique<RlcReceiver>(e.end->socket(DemuxQueue::Sliding, false), std::move(config));
  return e;
}

}  // namespace qz::link
