#include "shared/link/sens_link.h"

#include <cstdlib>
#include <string>

namespace qz::link {

Result<CodeChoice, Refusal> parse_code(std::optional<std::string_view> code) {
  if (!code) return CodeChoice{};
  if (*code == "rlc") return CodeChoice{CodeMode::Sliding};
  if (*code == "rs") return CodeChoice{CodeMode::Block};
  return err(Refusal::value("unknown code " + std::string(*code) +
                            ", expected rlc or rs, or None to choose from the loss"));
}

std::optional<Refusal> refuse_max_item_size(uint64_t max_item_size) {
  if (max_item_size == 0) return Refusal::value("an item is at least one byte");
  // The largest frame, a repair of max_item_size + 22 bytes, must fit the
  // reader's buffer: a longer one would be cut and never delivered.
  if (max_item_size > kMaxItemSize) return refuse_item(kMaxItemSize, max_item_size);
  return std::nullopt;
}

std::optional<Refusal> refuse_item(size_t max_item_size, size_t length) {
  if (length <= max_item_size) return std::nullopt;
  return Refusal::value("an item on this link is at most " + std::to_string(max_item_size) + " bytes, got " +
                        std::to_string(length));
}

Result<SocketAddress, Refusal> resolve_peer(const std::string& host, uint16_t port) {
  platform::Resolved r = platform::resolve_udp(host, port);
  const std::string named = host + ":" + std::to_string(port);
  if (r.error != 0) return err(Refusal::value(named + " is not an address: " + r.text));
  if (r.addresses.empty()) return err(Refusal::value(named + " named no address"));
  return r.addresses.front();
}

namespace {

// One UTF-8 sequence's length from its lead byte, or 0 when it cannot lead.
size_t sequence_length(unsigned char c) noexcept {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool valid_utf8(const char* text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != 0) {
    const size_t n = sequence_length(*s);
    if (n == 0) return false;
    for (size_t i = 1; i < n; ++i)
      if ((s[i] & 0xC0) != 0x80) return false;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (n == 3 && ((s[0] == 0xE0 && s[1] < 0xA0) || (s[0] == 0xED && s[1] >= 0xA0))) return false;
    if (n == 4 && ((s[0] == 0xF0 && s[1] < 0x90) || (s[0] == 0xF4 && s[1] >= 0x90))) return false;
    s += n;
  }
  return true;
}

}  // namespace

bool environment_flag(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v != nullptr && valid_utf8(v);
}

}  // namespace qz::link
