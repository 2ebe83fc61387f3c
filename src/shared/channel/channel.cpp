#include "shared/channel/channel.h"

#include "platform/barrier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz {
namespace {

uint64_t load_acquire(const uint64_t& word) noexcept {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(word)).load(std::memory_order_acquire);
}

bool flag_set(const uint8_t& flag) noexcept {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(flag)).load(std::memory_order_relaxed) != 0;
}

void set_flag(uint8_t& flag) noexcept {
  std::atomic_ref<uint8_t> f(flag);
  if (f.load(std::memory_order_relaxed) == 0) f.store(1, std::memory_order_relaxed);
}

// Wakes the table's waiters up to `position` when this handle waited on
// that side before or the table shows a waiter (one shared load).
#if defined(__SANITIZE_THREAD__)
#define QZ_CHANNEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_CHANNEL_TSAN 1
#endif
#endif

// The fence orders the caller's publishing store before the bitmap load, as
// the waiter's claim orders its bitmap bit before its second try. The thread
// sanitizer does not model fences: there every move wakes, and the wake's
// read-modify-write of the bitmap is the pairing it sees.
void wake_if_due(CrossProcessWaker& waker, [[maybe_unused]] bool flag, uint64_t position) noexcept {
#ifdef QZ_CHANNEL_TSAN
  waker.wake_up_to(position);
#else
  platform::full_barrier();
  if (flag || waker.bitmap() != 0) waker.wake_up_to(position);
#endif
}

}  // namespace

Channel::WakerPaths Channel::waker_paths(std::string_view path) {
  return {std::string(path) + ".cw", std::string(path) + ".pw"};
}

std::optional<Refusal> Channel::refuse_counts(uint64_t senders, uint64_t readers) {
  if (senders == 0 || readers == 0) return Refusal::value("a channel needs at least one sender and one reader");
  return std::nullopt;
}

std::optional<Refusal> Channel::refuse_capacity(uint64_t capacity) {
  if (!SharedRing::valid_capacity(capacity)) return Refusal::value("capacity must be pow2 >= 2");
  return std::nullopt;
}

std::optional<Refusal> Channel::refuse_item(size_t length) {
  if (length <= kMaxItemSize) return std::nullopt;
  return Refusal::value("a value here is at most " + std::to_string(kMaxItemSize) + " bytes, got " +
                        std::to_string(length));
}

Channel::Channel(SharedRing&& ring, CrossProcessWaker&& readers, CrossProcessWaker&& senders) noexcept
    : ring_(std::move(ring)), readers_(std::move(readers)), senders_(std::move(senders)) {}

Channel Channel::build(SharedRing&& ring, CrossProcessWaker&& readers, CrossProcessWaker&& senders) {
  return Channel(std::move(ring), std::move(readers), std::move(senders));
}

namespace {

// The channel's three names, each with the tag of the file it keeps there.
std::array<DerivedName, 3> channel_names(std::string_view path) {
  const Channel::WakerPaths wakers = Channel::waker_paths(path);
  const RegionTag table = registered_tag(WakerTableHeader::kTag).region_tag();
  return {DerivedName{std::string(path), registered_tag(SharedRing::kTag).region_tag()},
          DerivedName{wakers.readers, table}, DerivedName{wakers.senders, table}};
}

// Anything at the channel's three names that is not a file of the channel's
// kind for that name (a file of the user's, another structure's, a FIFO, a
// folder, a link): refused before a file is made or mapped.
bool names_taken(std::string_view path) {
  for (const DerivedName& name : channel_names(path)) {
    if (tagged_file_at(name.path, name.tag) == TaggedFile::Other) return true;
  }
  return false;
}

TransportError layout_mismatch() { return TransportError::transport(TransportErrorKind::LayoutMismatch); }

// A name of the channel too long for its folder, with the marker built
// beside it: refused before a file is made.
bool names_too_long(std::string_view path) {
  const uint64_t longest = longest_name_beside(path);
  for (const DerivedName& name : channel_names(path)) {
    if (!builds_within(name.path, longest)) return true;
  }
  return false;
}

TransportError name_too_long() { return TransportError::io(IoFailure::kind_only(IoErrorKind::InvalidFilename)); }

// Something at the creation marker's name of a waker table still to be
// made that is no marker (a file of the user's, a folder, a FIFO, a link):
// the road would refuse that table only after making the ring (the ring's
// own marker refuses it first, with nothing made).
bool marker_names_taken(std::string_view path) {
  const auto names = channel_names(path);
  for (size_t i = 1; i < names.size(); ++i) {
    if (tagged_file_at(names[i].path, names[i].tag) == TaggedFile::Absent && marker_name_taken(names[i].path)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Channel, TransportError> Channel::create(std::string_view given, uint64_t capacity) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  if (names_too_long(path)) return err(name_too_long());
  if (names_taken(path)) return err(layout_mismatch());
  if (marker_names_taken(path)) return err(TransportError::io(IoFailure::kind_only(IoErrorKind::AlreadyExists)));
  auto ring = SharedRing::create_or_attach(path, capacity, kOwner);
  if (!ring) return err(TransportError::from_ring(ring.error()));
  const WakerPaths paths = waker_paths(path);
  auto readers = WakerTableHeader::create_or_attach(paths.readers);
  if (!readers) return err(TransportError::from_waker(readers.error()));
  auto senders = WakerTableHeader::create_or_attach(paths.senders);
  if (!senders) return err(TransportError::from_waker(senders.error()));
  return build(std::move(ring).value(), std::move(readers).value(), std::move(senders).value());
}

Result<Channel, TransportError> Channel::open(std::string_view given, uint64_t capacity) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  if (names_too_long(path)) return err(name_too_long());
  if (names_taken(path)) return err(layout_mismatch());
  auto ring = SharedRing::try_attach(path, capacity, kOwner);
  if (!ring) return err(TransportError::from_ring(ring.error()));
  const WakerPaths paths = waker_paths(path);
  auto readers = WakerTableHeader::try_attach(paths.readers);
  if (!readers) return err(TransportError::from_waker(readers.error()));
  auto senders = WakerTableHeader::try_attach(paths.senders);
  if (!senders) return err(TransportError::from_waker(senders.error()));
  return build(std::move(ring).value(), std::move(readers).value(), std::move(senders).value());
}

uint64_t Channel::enqueue_pos() const noexcept {
  return load_acquire(reinterpret_cast<const SharedRingHeader*>(ring_.base())->enqueue_pos);
}

uint64_t Channel::dequeue_pos() const noexcept {
  return load_acquire(reinterpret_cast<const SharedRingHeader*>(ring_.base())->dequeue_pos);
}

bool Channel::readers_waited() const noexcept { return flag_set(readers_waited_); }
bool Channel::senders_waited() const noexcept { return flag_set(senders_waited_); }

Result<Channel::Sent, TransportError> Channel::try_send(const uint8_t* data, size_t n) noexcept {
  if (n > kMaxItemSize) return err(TransportError::payload_too_large());
  uint8_t frame[kFrameSize] = {};
  const uint32_t length = static_cast<uint32_t>(n);
  std::memcpy(frame, &length, sizeof length);
  if (n != 0) std::memcpy(frame + sizeof length, data, n);
  switch (ring_.enqueue(frame, sizeof frame)) {
    case SharedRing::Enqueue::In: break;
    case SharedRing::Enqueue::Full: return Sent::Full;
    case SharedRing::Enqueue::TooLarge: return err(TransportError::payload_too_large());
  }
  wake_if_due(readers_, readers_waited(), enqueue_pos());
  return Sent::In;
}

Result<ChannelItem, TransportError> Channel::try_recv() noexcept {
  uint8_t frame[kFrameSize];
  switch (ring_.dequeue(frame, sizeof frame)) {
    case SharedRing::Dequeue::Taken: break;
    case SharedRing::Dequeue::Empty: return err(TransportError::transport(TransportErrorKind::Empty));
    case SharedRing::Dequeue::ShortBuffer:
      return err(TransportError::of_marshal(MarshalError::short_buffer(kFrameSize, sizeof frame)));
  }
  wake_if_due(senders_, senders_waited(), dequeue_pos());
  ChannelItem item;
  std::memcpy(&item.length, frame, sizeof item.length);
  if (item.length > kMaxItemSize) return err(TransportError::of_marshal(MarshalError(MarshalError::InvalidEncoding)));
  std::memcpy(item.data, frame + sizeof item.length, item.length);
  return item;
}

Result<ParkOutcome, TransportError> park_once(CrossProcessWaker& waker, uint32_t slot,
                                              const std::optional<platform::MonoTime>& deadline) {
  WaitTime spell = WaitTime::from_ns(Channel::kSpellNs);
  if (deadline) {
    auto left = time_left(*deadline);
    if (!left) {
      waker.free_slot(slot);
      return ParkOutcome::DeadlinePassed;
    }
    if (left->seconds == 0 && left->nanoseconds < spell.nanoseconds) spell = *left;
  }
  waker.wait(slot, spell, WaitPlan::for_waker(waker.shared()));
  return ParkOutcome::TryAgain;
}

Result<bool, TransportError> Channel::send_for(const uint8_t* data, size_t n,
                                               std::optional<platform::MonoTime> deadline) {
  set_flag(senders_waited_);
  auto attempt = [&]() -> Result<bool, TransportError> {
    auto sent = try_send(data, n);
    if (!sent) return err(std::move(sent).error());
    return *sent == Sent::In;
  };
  for (;;) {
    auto first = attempt();
    if (!first || *first) return first;
    auto parked = park_until(senders_, [this] { return dequeue_pos(); }, deadline, attempt);
    if (!parked) return err(std::move(parked).error());
    if (*parked == ParkStep::Done) return true;
    if (*parked == ParkStep::DeadlinePassed) return false;
  }
}

Result<std::optional<ChannelItem>, TransportError> Channel::recv_for(std::optional<platform::MonoTime> deadline) {
  set_flag(readers_waited_);
  std::optional<ChannelItem> taken;
  auto attempt = [&]() -> Result<bool, TransportError> {
    auto item = try_recv();
    if (item) {
      taken = *item;
      return true;
    }
    if (item.error().is_empty()) return false;
    return err(std::move(item).error());
  };
  for (;;) {
    auto first = attempt();
    if (!first) return err(std::move(first).error());
    if (*first) return taken;
    auto parked = park_until(readers_, [this] { return enqueue_pos(); }, deadline, attempt);
    if (!parked) return err(std::move(parked).error());
    if (*parked == ParkStep::Done) return taken;
    if (*parked == ParkStep::DeadlinePassed) return std::optional<ChannelItem>{};
  }
}

}  // namespace qz
