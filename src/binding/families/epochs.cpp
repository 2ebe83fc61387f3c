/*
 * Gives Python a shared epoch table, a slab of versioned slots and the pins that read the slab at
 * a fixed epoch. A writer stamps versions either through the slab's own next epoch or with an
 * epoch claimed from the table, and a pin carries its epoch into every read it makes. Each wrapper
 * checks what it can first, calls the shared structure, and turns a failed result into OSError
 * with a context naming the step. Opening and flushing release the interpreter for the whole call,
 * while most slab calls pass an InterpreterGate down instead. Claimed tickets must be published,
 * or freed once their holder is dead, before readers can see past them.
 */
#include "binding/families/epochs.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/contexts.h"
#include "binding/interpreter_gate.h"

namespace qz::py {

namespace {

using epochs::Epochs;
using epochs::VersionedSlab;

// These nouns are used for both the opening and the attaching context, so the two messages name
// the structure alike.
constexpr std::string_view kTheEpochs = "epochs";
constexpr std::string_view kTheSlab = "slab";

constexpr ErrorContext kOpeningTheEpochs = opening(kTheEpochs);
constexpr ErrorContext kAttachingToTheEpochs = attaching(kTheEpochs);
constexpr ErrorContext kReadingTheEpochs{"reading the epochs"};
constexpr ErrorContext kClaimingATicket{"claiming a ticket"};
constexpr ErrorContext kAdvancingTheEpochs{"advancing the epochs"};

constexpr ErrorContext kOpeningTheSlab = opening(kTheSlab);
constexpr ErrorContext kAttachingToTheSlab = attaching(kTheSlab);
// Contexts for steps that only this family has; reading, writing, pinning and flushing use the
// shared ones in ctx.
constexpr ErrorContext kRetiringASlot{"retiring a slot"};
constexpr ErrorContext kSweepingASlot{"sweeping a slot"};
constexpr ErrorContext kVoidingAnEpoch{"voiding an epoch"};

// Keeps a missing value apart from an empty one: nullopt stays nullopt, while an empty string
// becomes an empty ByteString. The string is moved, not copied, so the argument is spent
// afterwards.
std::optional<ByteString> bytes_of(std::optional<std::string>&& s) {
  if (!s) return std::nullopt;
  return ByteString{std::move(*s)};
}

// ================================================================ Epochs

Epochs epochs_make(Text path, uint64_t capacity) {
  // Checked before create_or_attach, so a refused capacity neither makes a file nor opens one.
  raise_refusal(Epochs::refuse_capacity(capacity));
  return value_or_os_error(without_interpreter([&] { return Epochs::create_or_attach(path.utf8, capacity); }),
                           kOpeningTheEpochs);
}

// Builds the Python object itself because it is a static method; epochs_make returns the bare
// value for the constructor wrapper to place. Capacity is not checked ahead here but goes straight
// to open.
PyObject* epochs_open(Text path, uint64_t capacity) {
  return EpochsClass::new_object(
      value_or_os_error(without_interpreter([&] { return Epochs::open(path.utf8, capacity); }), kAttachingToTheEpochs));
}

// Answers the stepped counter, which may be ahead of what epochs_now reports.
uint64_t epochs_advance(Epochs& e) { return value_or_os_error(e.advance(), kAdvancingTheEpochs); }

// Reads the published epoch, not the counter. If the counter stands at 20 while a ticket for epoch
// 17 is open, the answer is below 17, so that no reader is shown a half-finished write. This read
// takes a gate, which advance and claim_ticket do not.
uint64_t epochs_now(Epochs& e) {
  InterpreterGate gate;
  return value_or_os_error(e.published_epoch(&gate), kReadingTheEpochs);
}

uint64_t epochs_capacity(Epochs& e) { return e.capacity(); }
uint64_t epochs_open_tickets(Epochs& e) { return e.open_tickets(); }

// The two numbers serve different calls. For an answer of (2, 17), the writes are stamped with 17
// through set_at or retire_at, and the ticket is given back with publish_ticket(2). Publishing
// must come last, since it is what makes those writes visible.
std::tuple<uint64_t, uint64_t> epochs_claim_ticket(Epochs& e) {
  auto t = value_or_os_error(e.claim_ticket(), kClaimingATicket);
  return {t.slot, t.epoch};
}

void epochs_publish_ticket(Epochs& e, uint64_t slot) {
  // Asked of this table and not of the class, unlike the epoch check, because the valid slots
  // depend on the table's capacity.
  raise_refusal(e.refuse_ticket_slot(slot));
  e.publish_ticket(slot);
}

// Lists epochs, not slots, in the form free_dead_ticket and void_epoch take.
std::vector<uint64_t> epochs_dead_tickets(Epochs& e) { return e.dead_tickets(); }
// Takes the epoch, where publish_ticket takes the slot: for a dead holder of (2, 17), pass 17. An
// invalid epoch raises, while False only says that nothing was freed.
bool epochs_free_dead_ticket(Epochs& e, uint64_t epoch) {
  raise_refusal(Epochs::refuse_epoch(epoch));
  return e.free_dead_ticket(epoch);
}

// Goes through epochs_now, so repr raises OSError too when the published epoch cannot be read. The
// epoch and the ticket count are two separate reads and may belong to slightly different moments.
std::string epochs_describe(Epochs& e) {
  return "<quenzal.Epochs at " + std::to_string(epochs_now(e)) + " with " + std::to_string(e.open_tickets()) +
         " open tickets>";
}

// ================================================================ VersionedSlab

[[noreturn]] void refuse_long_value(size_t len) {
  throw value_error("a value here is at most " + std::to_string(VersionedSlab::kMaxValueBytes) + " bytes, got " +
                    std::to_string(len));
}

VersionedSlab slab_make(Text path, uint64_t capacity, Text epochs_path, uint64_t max_pins) {
  // Capacity and max_pins are refused together, before either the slab's file or the epoch table's
  // file is touched.
  raise_refusal(VersionedSlab::refuse(capacity, max_pins));
  return value_or_os_error(without_interpreter([&] {
                             return VersionedSlab::create_or_attach(path.utf8, capacity, epochs_path.utf8, max_pins);
                           }),
                           kOpeningTheSlab);
}

// Takes both paths, as the constructor does, because the slab works out visibility from its epoch
// table. Unlike slab_make it does no check of its own, and leaves the arguments to
// VersionedSlab::open.
PyObject* slab_open(Text path, uint64_t capacity, Text epochs_path, uint64_t max_pins) {
  return VersionedSlabClass::new_object(value_or_os_error(
      without_interpreter([&] { return VersionedSlab::open(path.utf8, capacity, epochs_path.utf8, max_pins); }),
      kAttachingToTheSlab));
}

void slab_set(VersionedSlab& s, uint64_t slot, Bytes value) {
  // The length is tested before the gate is opened and before the slab is called, so an overlong
  // value changes nothing. The slot number is passed on as given.
  if (value.size > VersionedSlab::kMaxValueBytes) refuse_long_value(value.size);
  InterpreterGate gate;
  value_or_os_error(s.set(slot, value.data, value.size, &gate), ctx::kWritingASlot);
}

void slab_set_at(VersionedSlab& s, uint64_t slot, Bytes value, uint64_t born) {
  if (value.size > VersionedSlab::kMaxValueBytes) refuse_long_value(value.size);
  // The epoch comes from the caller here, so it has to be checked, which slab_set has no need to
  // do. It is normally one that claim_ticket or advance answered.
  raise_refusal(Epochs::refuse_epoch(born));
  InterpreterGate gate;
  value_or_os_error(s.set_at(slot, value.data, value.size, born, &gate), ctx::kWritingASlot);
}

// An empty slot, or one whose value was retired, is an ordinary answer without a value; only a
// failed read raises.
std::optional<ByteString> slab_get(VersionedSlab& s, uint64_t slot) {
  InterpreterGate gate;
  return bytes_of(value_or_os_error(s.get(slot, &gate), ctx::kReadingASlot));
}

std::vector<std::tuple<ByteString, uint64_t, std::optional<uint64_t>>> slab_history(VersionedSlab& s, uint64_t slot) {
  std::vector<epochs::HistoryEntry> held;
  {
    // The block closes the gate once the entries are copied out, and the tuples are built after
    // that. The entries are the caller's own, so later writes to the slot do not alter them.
    InterpreterGate gate;
    held = value_or_os_error(s.history(slot, &gate), ctx::kReadingASlot);
  }
  std::vector<std::tuple<ByteString, uint64_t, std::optional<uint64_t>>> out;
  // Keeps the slab's order, and died passes through as an optional so that a version still current
  // stays distinct from one that ended at some epoch.
  for (auto& h : held) out.emplace_back(ByteString{std::move(h.value)}, h.born, h.died);
  return out;
}

// The bytes of the ended version come back, so a caller can retire and learn the old value in one
// step, with no separate get that another writer could slip in after.
std::optional<ByteString> slab_retire(VersionedSlab& s, uint64_t slot) {
  InterpreterGate gate;
  return bytes_of(value_or_os_error(s.retire(slot, &gate), kRetiringASlot));
}

std::optional<ByteString> slab_retire_at(VersionedSlab& s, uint64_t slot, uint64_t died) {
  // Same check as for born in slab_set_at: a refused epoch raises before the slot is touched.
  raise_refusal(Epochs::refuse_epoch(died));
  InterpreterGate gate;
  return bytes_of(value_or_os_error(s.retire_at(slot, died, &gate), kRetiringASlot));
}

// Works on one slot at a time, so cleaning the whole slab means calling it for each slot from 0 to
// capacity - 1. Versions a pin can still see stay, and a zero answer is no failure.
uint64_t slab_sweep_slot(VersionedSlab& s, uint64_t slot) {
  InterpreterGate gate;
  return value_or_os_error(s.sweep_slot(slot, &gate), kSweepingASlot);
}

// Part of clearing up after a dead writer, and the order matters. If the holder of epoch 17 died
// partway, call void_epoch(17) first and free_dead_ticket(17) second; freeing first would let the
// published epoch pass 17 and show readers the unfinished writes.
uint64_t slab_void_epoch(VersionedSlab& s, uint64_t epoch) {
  raise_refusal(Epochs::refuse_epoch(epoch));
  InterpreterGate gate;
  return value_or_os_error(s.void_epoch(epoch, &gate), kVoidingAnEpoch);
}

// Takes the Python object and not just the slab inside it, because the pin value is built with a
// Ref to that object and reaches the slab through it for its reads.
PyObject* slab_pin(PyObject* self) {
  VersionedSlab& s = VersionedSlabClass::value(self);
  epochs::EpochSlot p;
  {
    InterpreterGate gate;
    // The pin is taken inside the block so that the gate is closed before new_object makes a
    // Python object.
    p = value_or_os_error(s.pin(&gate), ctx::kTakingAPin);
  }
  // A pin object that cannot be made gives its slot back as it goes.
  return SlabPinClass::new_object(SlabPinValue(Ref::borrow(self), p.slot, p.epoch));
}

uint64_t slab_capacity(VersionedSlab& s) { return s.capacity(); }

void slab_flush(VersionedSlab& s) {
  // The interpreter is released for the whole flush, since it waits for the file to be written.
  value_or_os_error(without_interpreter([&] { return s.flush(); }), ctx::kFlushing);
}

std::string slab_describe(VersionedSlab& s) { return "<quenzal.VersionedSlab capacity=" + std::to_string(s.capacity()) + ">"; }

// Depth and max_value_bytes come from the slab's constants, while the class text spells them out
// as four versions and 44 bytes; a change to either constant has to be carried into that text.
PyObject* slab_depth() noexcept { return PyLong_FromUnsignedLong(VersionedSlab::kDepth); }
PyObject* slab_max_value_bytes() noexcept { return PyLong_FromSize_t(VersionedSlab::kMaxValueBytes); }

// ================================================================ SlabPin

std::optional<ByteString> pin_read(const SlabPinValue& p, uint64_t slot, InterpreterGate& gate) {
  return bytes_of(value_or_os_error(p.source().read_at(slot, p.epoch, &gate), ctx::kReadingASlot));
}

std::optional<ByteString> pin_get(SlabPinValue& p, uint64_t slot) {
  // A released pin no longer keeps old versions from being reclaimed, so a read through it is
  // refused before the slab is reached.
  pins::held_or_raise(p);
  InterpreterGate gate;
  return pin_read(p, slot, gate);
}

// Every slot is read at the same epoch, so the answers fit together even if writers change slots
// during the loop. Answers match slots by position: [3, 3] reads slot 3 twice, and an empty list
// gives an empty one. A failed read raises and no partial list is returned.
std::vector<std::optional<ByteString>> pin_get_many(SlabPinValue& p, U64List slots) {
  pins::held_or_raise(p);
  std::vector<std::optional<ByteString>> out;
  out.reserve(slots.size());
  // One gate serves the whole batch, where calling pin_get in a loop would open one for each slot.
  InterpreterGate gate;
  for (uint64_t slot : slots) out.push_back(pin_read(p, slot, gate));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord EpochsClass::record = EpochsClass::declare({
    .constructor = constructor<EpochsClass,
        "Epochs(path, capacity)\n--\n\n"
        "An epoch table every process naming `path` shares: a counter of epochs, and\n"
        "`capacity` pin slots and as many ticket slots. Writers stamp versions with\n"
        "epochs from it; readers read at a pinned epoch; the versioned structures\n"
        "reclaim what no pinned reader can still see. Makes the file or attaches.",
        &epochs_make>(),
    .methods = {
        static_method<EpochsClass, "open(path, capacity)\n--\n\n"
            "Attaches to an epoch table that already exists, made with `capacity`.", &epochs_open>(),
        method<EpochsClass, "advance($self)\n--\n\n"
            "Steps the counter and answers it: for a writer stamping a version as it\n"
            "supersedes the last. The epoch it answers is not necessarily what `now`\n"
            "reports then, since an older open ticket holds the published epoch below it.\n"
            "The counter only grows: from 2**63 - 2**32 - 2 on (only a damaged file gets\n"
            "there) the step raises OSError and the counter stays as it is.",
            &epochs_advance>(),
        method<EpochsClass, "claim_ticket($self)\n--\n\n"
            "Reserves the next epoch for a compound write: answers (slot, epoch). Nothing\n"
            "stamped with that epoch is visible until the ticket is published, and a\n"
            "caller that never publishes holds every reader's view down until its\n"
            "process ends and its ticket is freed as dead. Takes its epoch as advance()\n"
            "does, and raises OSError where advance() would, holding no slot.",
            &epochs_claim_ticket>(),
        method<EpochsClass, "publish_ticket($self, slot)\n--\n\n"
            "Gives the ticket in `slot` back, making its writes visible.", &epochs_publish_ticket>(),
        method<EpochsClass, "dead_tickets($self)\n--\n\n"
            "The epochs of open tickets whose holders are gone, in slot order. With\n"
            "free_dead_ticket, what stops a crashed holder holding reclamation up for ever.",
            &epochs_dead_tickets>(),
        method<EpochsClass, "free_dead_ticket($self, epoch)\n--\n\n"
            "Frees the ticket of `epoch` when its holder is dead; True when it did.",
            &epochs_free_dead_ticket>(),
    },
    .attributes = {
        getter<EpochsClass, "now", &epochs_now>(
            "The published epoch: the newest a reader may see (not the counter)."),
        getter<EpochsClass, "capacity", &epochs_capacity>("The number of pin slots, and of ticket slots."),
        getter<EpochsClass, "open_tickets", &epochs_open_tickets>(
            "Ticket slots held, a dead holder's included until it is freed."),
    },
    .slots = {repr<EpochsClass, &epochs_describe>()},
});

// The default of 16 for max_pins stands only in the two signature texts, the constructor's and
// open's. The C++ functions declare none, so both texts must be changed together.
ClassRecord VersionedSlabClass::record = VersionedSlabClass::declare({
    .constructor = constructor<VersionedSlabClass,
        "VersionedSlab(path, capacity, epochs_path, max_pins=16)\n--\n\n"
        "`capacity` numbered slots in a file every process naming `path` shares, each\n"
        "keeping its last four versions of a value of at most 44 bytes, with an epoch\n"
        "table at `epochs_path` (`max_pins` readers may pin at once). A reader holding\n"
        "a pin reads every slot as it stood at the pin's epoch while writers go on.\n"
        "Writers of one slot take turns; writers of different slots never meet.\n"
        "An epoch table whose counter has no step left (only a damaged file gets there)\n"
        "makes a write at the next epoch raise OSError, writing nothing; one whose\n"
        "counter is past any epoch a pin can hold is refused when attached or pinned.",
        &slab_make>(),
    .methods = {
        static_method<VersionedSlabClass, "open(path, capacity, epochs_path, max_pins=16)\n--\n\n"
            "Attaches to a slab that already exists, with the arguments it was made with.",
            &slab_open>(),
        method<VersionedSlabClass, "set($self, slot, value)\n--\n\n"
            "Writes `value` (bytes) as the slot's new current version, at the next epoch.",
            &slab_set>(),
        method<VersionedSlabClass, "set_at($self, slot, value, born)\n--\n\n"
            "The same at an epoch the caller steps itself, at most 2**63 - 2; the counter\n"
            "is not advanced.",
            &slab_set_at>(),
        method<VersionedSlabClass, "get($self, slot)\n--\n\n"
            "The current version's bytes; None for an empty slot or a retired value.", &slab_get>(),
        method<VersionedSlabClass, "history($self, slot)\n--\n\n"
            "(value, born, died) of every version the slot holds, newest first; died is\n"
            "None for a current version.", &slab_history>(),
        method<VersionedSlabClass, "retire($self, slot)\n--\n\n"
            "Ends the current version at the next epoch and answers its bytes (None when\n"
            "there is none). Readers pinned earlier still see it.", &slab_retire>(),
        method<VersionedSlabClass, "retire_at($self, slot, died)\n--\n\n"
            "The same at an epoch the caller steps itself, at most 2**63 - 2.", &slab_retire_at>(),
        method<VersionedSlabClass, "pin($self)\n--\n\n"
            "A SlabPin reading at the published epoch. A pin taken inside the slab's\n"
            "with block is not given back when the block ends, and its epoch keeps\n"
            "reclamation waiting until it is.", &slab_pin>(),
        method<VersionedSlabClass, "sweep_slot($self, slot)\n--\n\n"
            "Throws away every version of the slot that nothing can still see; answers\n"
            "how many went.", &slab_sweep_slot>(),
        method<VersionedSlabClass, "void_epoch($self, epoch)\n--\n\n"
            "Undoes every write stamped at exactly `epoch`, for an epoch whose writer\n"
            "died partway; answers how many versions were touched. Not reclaiming: that\n"
            "is sweep_slot.", &slab_void_epoch>(),
        method<VersionedSlabClass, "flush($self)\n--\n\n"
            "Writes the slab back to its file and waits: only surviving a machine that\n"
            "stops needs it; other processes see the versions without it.", &slab_flush>(),
        enter<VersionedSlabClass>(),
        exit_false<VersionedSlabClass>(),
    },
    .attributes = {getter<VersionedSlabClass, "capacity", &slab_capacity>("The slot count.")},
    .slots = {repr<VersionedSlabClass, &slab_describe>()},
    .class_attributes = {
        class_attribute<"depth", &slab_depth>(),
        class_attribute<"max_value_bytes", &slab_max_value_bytes>(),
    },
});

// Declares no constructor: a pin object is made by slab_pin, which already has a slot and an epoch
// to put in it. Release and __exit__ ask for an exclusive borrow because they end the pin, which
// get and get_many check only once, at their start.
ClassRecord SlabPinClass::record = SlabPinClass::declare({
    .doc = "A reader's pin on a VersionedSlab: every read sees the slab as it stood at\n"
           "the pin's epoch. Bound to the thread that took it; give it back with\n"
           "release() or a with block.",
    .methods = {
        method<SlabPinClass, "get($self, slot)\n--\n\n"
            "The bytes of the newest version visible at the pin's epoch, or None.", &pin_get>(),
        method<SlabPinClass, "get_many($self, slots)\n--\n\n"
            "get for each slot of a sequence, in order.", &pin_get_many>(),
        method<SlabPinClass, "release($self)\n--\n\n"
            "Gives the pin back now; again does nothing.", &pins::release<SlabPinValue>, Borrow::Exclusive>(),
        enter<SlabPinClass>(),
        method<SlabPinClass, "__exit__($self, *_args)\n--\n\n"
            "Gives the pin back and answers False, so an exception goes on.", &pins::exit<SlabPinValue>, Borrow::Exclusive>(),
    },
    .attributes = {
        getter<SlabPinClass, "held", &pins::held<SlabPinValue>>("True until the pin is given back."),
        getter<SlabPinClass, "epoch", &pins::epoch<SlabPinValue>>("The pinned epoch."),
    },
    .slots = {repr<SlabPinClass, &pins::describe<SlabPinClass>>()},
});

}  // namespace qz::py
