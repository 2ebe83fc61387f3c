// What both ends of a sens link share: the choice of code, the argument
// checks both constructors make, and the one record of every time the link
// keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "platform/udp.h"
#include "shared/link/block_sender.h"
#include "shared/link/demux.h"
#include "shared/link/formats.h"
#include "shared/link/net_events.h"
#include "shared/link/rlc_receiver.h"
#include "shared/link/rlc_sender.h"
#include "shared/link/udp_bridge.h"
#include "shared/services/io_failure.h"
#include "shared/services/taken_here.h"

namespace qz::link {

// 0 automatic (the sending end chooses from the loss its peer beacons),
// 1 the sliding code fixed, 2 the block code fixed.
enum class CodeMode : uint8_t { Automatic = 0, Sliding = 1, Block = 2 };

struct CodeChoice {
  CodeMode mode = CodeMode::Automatic;
  uint8_t up_threshold = 38;    // loss in 256ths at or above which the block code is wanted
  uint8_t down_threshold = 26;  // loss in 256ths at or below which the sliding code is wanted back
  bool operator==(const CodeChoice&) const = default;
};

// None: automatic; "rlc"; "rs"; any other text is refused with
// "unknown code {}, expected rlc or rs, or None to choose from the loss".
Result<CodeChoice, Refusal> parse_code(std::optional<std::string_view> code);

// 0: "an item is at least one byte"; past the largest item a link frame can
// carry: "an item on this link is at most 2026 bytes, got {}".
std::optional<Refusal> refuse_max_item_size(uint64_t max_item_size);

// An item longer than the link's: "an item on this link is at most {} bytes, got {}".
std::optional<Refusal> refuse_item(size_t max_item_size, size_t length);

// The peer of a sending end, resolved once: the resolver's error as
// "{}:{} is not an address: {}", no address as "{}:{} named no address";
// else the first address.
Result<SocketAddress, Refusal> resolve_peer(const std::string& host, uint16_t port);

// Every bound the two ends keep, with the link's values by default; tests
// shorten them to see a wait expire.
struct SensTimings {
  // sending end
  uint64_t stall_ns = 750'000'000;             // no new acknowledgement this long under the sliding code
  uint64_t stall_pause_ns = 50'000;            // between two tries for room in the sliding window
  uint64_t drain_ns = 5'000'000'000;           // waiting out the block code's held blocks before a switch
  uint64_t drain_pause_ns = 200'000;
  uint64_t switch_acked_ns = 5'000'000'000;    // the sliding code acknowledged in full before a restart
  uint64_t replay_acked_ns = 30'000'000'000;   // a replay that cannot be made waits this long instead
  uint64_t decision_interval_ns = 50'000'000;  // the code choice runs at most this often
  uint64_t estimate_delay_ns = 1'000'000'000;  // the loss estimate waits this long after the link opens
  uint32_t announce_copies = 6;                // each code-switch frame is sent this many times
  uint64_t announce_gap_ns = 2'000'000;        // after each copy
  uint64_t announce_repeat_ns = 50'000'000;    // one copy this often until the receiver shows it took the switch
  RlcSenderTimings rlc_sender;                 // send_paced 30 s, send_blocking 60 s
  BlockSenderTimings block_sender;             // the block window 30 s
  // receiving end
  uint64_t unproven_switch_ns = 2'000'000'000;  // an announcement from a peer not yet proved is kept this long
  uint64_t sliding_silence_ns = 1'000'000'000;  // the sliding code this quiet at a receiver: its link left that code
  RlcReceiverTimings rlc_receiver;
  BridgeTimings bridge;
  NetEventsTimings watcher;
  // both
  DemuxTimings demux;
};

// What a call through a forked child's copy of an end answers:
// "the link end belongs to process {}, not to this one".
IoFailure not_this_process(const TakenHere& taken);

// True when the environment variable is set to valid UTF-8 text (empty
// included): how QUENZAL_FEC_DEBUG and QUENZAL_PAIR_DEBUG are read, at every
// link build.
bool environment_flag(const char* name) noexcept;

}  // namespace qz::link
