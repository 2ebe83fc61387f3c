// A sliding-code half with its link end around it, as a sens end builds
// them: one UDP socket, its demultiplexer's reader thread, and the half over
// the sliding queue. The sending end's reader echoes the receiver's probes
// and takes beacons from the peer only; the receiving end's reader counts
// and beacons data datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "shared/link/demux.h"
#include "shared/link/rlc_receiver.h"
#include "shared/link/rlc_sender.h"
#include "shared/services/io_failure.h"

namespace qz::link {

struct RlcSenderEnd {
  std::unique_ptr<DemuxEnd> end;
  std::unique_ptr<RlcSender> half;
  SocketAddress local;

  // Binds `host`:`port` (an ephemeral port for 0), starts the reader and the
  // half towards `config.peer`. A session id of 0 in `config` draws one.
  static Result<RlcSenderEnd, IoFailure> open(RlcSenderConfig config, const std::string& host = "127.0.0.1",
                                              uint16_t port = 0, DemuxConfig demux = {});
};

struct RlcReceiverEnd {
  std::unique_ptr<DemuxEnd> end;
  std::unique_ptr<RlcReceiver> half;
  SocketAddress local;

  static Result<RlcReceiverEnd, IoFailure> open(RlcReceiverConfig config, const std::string& host = "127.0.0.1",
                                                uint16_t port = 0, DemuxConfig demux = {});
};

// A session id: eight random bytes, never 0.
uint64_t new_session_id();

}  // namespace qz::link
