/*
 * Checks the arguments of a link end and words its refusals, keeping no state between calls. A
 * failed check comes back as a value for the caller to pass on, and only the peer lookup goes
 * outside, to the platform's resolver.
 */
#include "shared/link/sens_link.h"

#include "shared/services/environment.h"

#include <string>

namespace qz::link {

// Matching is exact, so "RLC" is refused; a code chosen by name still carries the default
// thresholds.
Result<CodeChoice, Refusal> parse_code(std::optional<std::string_view> code) {
  if (!code) return CodeChoice{};
  if (*code == "rlc") return CodeChoice{CodeMode::Sliding};
  if (*code == "rs") return CodeChoice{CodeMode::Block};
  return err(Refusal::value("unknown code " + std::string(*code) +
                            ", expected rlc or rs, or None to choose from the loss"));
}

std::optional<Refusal> refuse_max_item_size(uint64_t max_item_size) {
  if (max_item_size == 0) return Refusal::value("an item is at least one byte");
  // The largest frame, a source frame of max_item_size + 23 bytes, must
  // fit the reader's buffer: a longer one would be cut.
  if (max_item_size > kMaxItemSize) return refuse_item(kMaxItemSize, max_item_size);
  return std::nullopt;
}

// The limit is inclusive: with 1200, a length of 1200 passes and 1201 is refused. Zero passes too,
// as no lower bound is checked here.
std::optional<Refusal> refuse_item(size_t max_item_size, size_t length) {
  if (length <= max_item_size) return std::nullopt;
  return Refusal::value("an item on this link is at most " + std::to_string(max_item_size) + " bytes, got " +
                        std::to_string(length));
}

Result<SocketAddress, Refusal> resolve_peer(const std::string& host, uint16_t port) {
  platform::Resolved r = platform::resolve_udp(host, port);
  const std::string named = host + ":" + std::to_string(port);
  // Tested before the empty list, so a failed lookup reports the resolver's own text.
  if (r.error != 0) return err(Refusal::value(named + " is not an address: " + r.text));
  if (r.addresses.empty()) return err(Refusal::value(named + " named no address"));
  return r.addresses.front();
}

IoFailure not_this_process(const TakenHere& taken) {
  return IoFailure::message(IoErrorKind::PermissionDenied, "the link end belongs to process " +
                                                               std::to_string(taken.pid()) + ", not to this one");
}

bool environment_flag(const char* name) noexcept { return environment_text_set(name); }

}  // namespace qz::link
