/*
 * Gives Python three structures kept in files that processes share: a logical clock, a tile of
 * versioned places and a chain of versions. Most calls check their arguments, make one call on the
 * structure, and turn its result into a Python value or an exception. Creating, attaching,
 * resetting and waiting flushes run with the interpreter released. Inserts, removes, pushes and
 * clears instead carry a gate through which they can release it if they must wait, and it is
 * retaken before the result is examined. The remaining calls keep the interpreter throughout, and
 * the tables at the end bind everything to the classes.
 */
#include "binding/families/clocks.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/contexts.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"
#include "platform/region_files.h"

namespace qz::py {

namespace {

using epochs::FenceClock;
using epochs::Reading;
using epochs::TimePointTile;
using epochs::VersionChain;

using Pair = std::tuple<uint64_t, uint64_t>;
using Point = std::tuple<uint64_t, ByteString>;

// The order of the two parts matters to Python callers: tuples compare from the left, so (100, 7)
// sorts before (101, 0), by time first and by the logical count only on a tie.
Pair pair_of(Reading r) { return {r.physical_us, r.logical}; }

// Serves both the tile and the chain, each passing its own limit. Callers use it before they make
// a gate, so the exception is raised with the interpreter held and the structure untouched.
[[noreturn]] void refuse_long_value(size_t most, size_t len) {
  throw value_error("a value here is at most " + std::to_string(most) + " bytes, got " + std::to_string(len));
}

// A flush's failure: the family's IoError with the system's kind.
template <class E>
void flush_or_raise(int errnum) {
  // Zero means the flush succeeded. `E` only picks whose io() builds the error, TileError for the
  // tile and ChainError for the chain. This makes a Python exception, so it must run after any
  // without_interpreter has returned.
  if (errnum != 0) throw to_os_error(ctx::kFlushing, E::io(kind_of_os_error(errnum)));
}

// ================================================================ FenceClock

constexpr ErrorContext kOpeningTheClock = opening("clock");
// Used by clock_open alone. The constructor reports its failures under the opening context even
// when the file was already there and it was attaching.
constexpr ErrorContext kAttachingToTheClock = attaching("clock");

// The capacity is refused before the file is touched. The lambda uses only the UTF-8 text and the
// number, since no Python object may be worked on while the interpreter is released; a failure
// becomes an exception after the lambda has returned.
FenceClock clock_make(Text path, uint64_t capacity) {
  raise_refusal(FenceClock::refuse_capacity(capacity));
  return value_or_os_error(without_interpreter([&] { return FenceClock::create_or_attach(path.utf8, capacity); }),
                           kOpeningTheClock);
}

// A static method has no object to fill, so this makes the Python object itself with new_object,
// where clock_make hands a bare FenceClock to the constructor. The capacity goes to
// FenceClock::open without a refusal here.
PyObject* clock_open(Text path, uint64_t capacity) {
  return FenceClockClass::new_object(
      value_or_os_error(without_interpreter([&] { return FenceClock::open(path.utf8, capacity); }),
                        kAttachingToTheClock));
}

uint64_t clock_register(FenceClock& c, std::optional<uint32_t> pid) {
  // The test is whether a pid was given, not whether it is nonzero: an explicit 0 reaches
  // refuse_pid as 0 and does not turn into this process's id. The default goes through the same
  // check.
  const uint32_t who = pid ? *pid : static_cast<uint32_t>(platform::own_process_id());
  raise_refusal(FenceClock::refuse_pid(who));
  return value_or_os_error(c.register_slot(who), ctx::kRegistering);
}

void clock_unregister(FenceClock& c, uint64_t slot) { c.unregister(slot); }
Pair clock_tick(FenceClock& c, uint64_t slot) { return pair_of(value_or_raise(c.tick(slot))); }
// The reading comes in as two plain numbers in the order tick answers them, so Python code can
// pass on a received pair as `merge(slot, *pair)`. Swapping them would take a logical count for a
// time.
Pair clock_merge(FenceClock& c, uint64_t slot, uint64_t physical_us, uint64_t logical) {
  return pair_of(value_or_raise(c.merge(slot, Reading{physical_us, logical})));
}
Pair clock_get_local(FenceClock& c, uint64_t slot) { return pair_of(value_or_raise(c.get_local(slot))); }
Pair clock_global_fence(FenceClock& c) { return pair_of(c.global_fence()); }
uint64_t clock_capacity(FenceClock& c) { return c.capacity(); }
uint64_t clock_shared_clock_us(FenceClock& c) { return c.shared_clock_us(); }

std::string clock_describe(FenceClock& c) {
  // The fence is read once and both numbers are taken from that reading. Asking twice could print
  // the time of one moment with the logical count of another. A fence of (1500, 2) shows as
  // `1500us/2`.
  const Reading r = c.global_fence();
  return "<quenzal.FenceClock fence at " + std::to_string(r.physical_us) + "us/" + std::to_string(r.logical) + ">";
}

// ================================================================ TimePointTile

constexpr ErrorContext kOpeningTheTile = opening("tile");
constexpr ErrorContext kAttachingToTheTile = attaching("tile");
constexpr ErrorContext kResettingTheTile = resetting("tile");
constexpr ErrorContext kReadingAPlace{"reading a place"};

uint32_t lane_or_raise(uint64_t lane) {
  // The comparison is made on the full 64 bits, before the cast. Narrowing first would turn
  // 4294967296 into 0 and quietly name the first place. With sixteen places, 15 is the last number
  // accepted.
  if (lane >= TimePointTile::kPlaces)
    throw value_error("a tile has " + std::to_string(TimePointTile::kPlaces) + " places, numbered from zero");
  return static_cast<uint32_t>(lane);
}

// Takes the point as an rvalue so that its value can be moved into the ByteString, not copied. An
// empty optional stays empty and reaches Python as None.
std::optional<Point> point_of(std::optional<epochs::TilePoint>&& p) {
  if (!p) return std::nullopt;
  return Point{p->version, ByteString{std::move(p->value)}};
}

TimePointTile tile_make(Text path) {
  return value_or_os_error(without_interpreter([&] { return TimePointTile::create_or_attach(path.utf8); }),
                           kOpeningTheTile);
}

PyObject* tile_open(Text path) {
  return TimePointTileClass::new_object(
      value_or_os_error(without_interpreter([&] { return TimePointTile::open(path.utf8); }), kAttachingToTheTile));
}

// Works from the path, not from an open tile, and answers a new object; tiles opened earlier are
// not brought up to date by it. It may have to wait for writers in other processes, so other
// Python threads are let run meanwhile.
PyObject* tile_reset(Text path) {
  return TimePointTileClass::new_object(
      value_or_os_error(without_interpreter([&] { return TimePointTile::reset(path.utf8); }), kResettingTheTile));
}

// An insert or remove that meets a reset under way waits for it with the
// interpreter let go (through the gate).
uint64_t tile_insert(TimePointTile& t, uint64_t version, Bytes value) {
  if (value.size > TimePointTile::kMaxValueBytes) refuse_long_value(TimePointTile::kMaxValueBytes, value.size);
  InterpreterGate gate;
  auto lane = t.insert(version, value.data, value.size, &gate);
  // The interpreter has to be held again before the next line, which may raise a Python exception.
  // Keep this call directly after the insert, ahead of anything that touches Python.
  gate.retake();
  return value_or_os_error(std::move(lane), ctx::kInserting);
}

void tile_remove(TimePointTile& t, uint64_t lane) {
  // The number is checked before the gate is made, so a bad one raises at once, without waiting
  // for a reset.
  const uint32_t place = lane_or_raise(lane);
  InterpreterGate gate;
  auto done = t.remove(place, &gate);
  gate.retake();
  // Success carries nothing to return; the call is here only to raise when the remove failed.
  value_or_os_error(std::move(done), ctx::kRemoving);
}

std::optional<Point> tile_at(TimePointTile& t, uint64_t lane) {
  // Three outcomes meet here: a number out of range raises before the tile is read, a failed read
  // raises with the reading context, and an empty place answers None.
  return point_of(value_or_os_error(t.at(lane_or_raise(lane)), kReadingAPlace));
}
// The mask and the count describe the same set in two forms: when a reader sees places 0 and 3,
// the mask is 9 (1 + 8) and the count is 2. Two separate calls may differ if another process
// writes between them.
uint64_t tile_visible_mask(TimePointTile& t, uint64_t version) { return t.visible_mask(version); }
uint64_t tile_visible_count(TimePointTile& t, uint64_t version) { return t.visible_count(version); }

// Built straight from the places' copies: no value goes through the heap
// on its way to its bytes object.
PyObject* tile_visible(TimePointTile& t, uint64_t version) {
  // The list starts empty and grows, because the number of visible places is not known until they
  // are read. Sizing it from visible_count could be wrong by then, as other processes may insert
  // or remove in between.
  Ref list = Ref::steal(made(PyList_New(0)));
  // The lambda makes Python objects, so the interpreter must stay held for the whole walk. An
  // exception thrown in it leaves through visible_each, and the two Refs release the tuple and the
  // list on the way.
  t.visible_each(version, [&](const epochs::PlaceCopy& p) {
    Ref point = Ref::steal(made(PyTuple_New(2)));
    // PyTuple_SET_ITEM takes over the new reference, so neither value needs a Ref. If the second
    // cannot be made, releasing `point` frees the first too, and the slot still null is skipped.
    PyTuple_SET_ITEM(point.get(), 0, made(PyLong_FromUnsignedLongLong(p.version)));
    PyTuple_SET_ITEM(point.get(), 1, bytes_object(p.value, p.length));
    // Unlike PyTuple_SET_ITEM, PyList_Append takes a reference of its own, so `point` keeps ours
    // and drops it at the end of the lambda. On failure Python's error is already set, and the
    // throw only carries the news outward.
    if (PyList_Append(list.get(), point.get()) < 0) throw ErrorAlreadySet{};
  });
  return list.release();
}

bool tile_full(TimePointTile& t) { return t.full(); }
// Backs len(), so Python also uses it for truth: a tile with no place taken is false in `if
// tile:`. Callers asking whether they have a tile at all should compare with None.
uint64_t tile_len(TimePointTile& t) { return t.taken(); }
// Passing true waits for the write to finish, which can take long, so the interpreter is released.
// The asynchronous form passes false and keeps it, and still raises if the flush reports an error.
// The error number is brought out of the lambda and turned into an exception only afterwards.
void tile_flush(TimePointTile& t) { flush_or_raise<TileError>(without_interpreter([&] { return t.flush(true); })); }
void tile_flush_async(TimePointTile& t) { flush_or_raise<TileError>(t.flush(false)); }
// Reports failure as the C API does, by returning null with the error set, so it neither wraps the
// result in made() nor throws; as it is noexcept, a throw here would end the process.
PyObject* tile_lanes() noexcept { return PyLong_FromUnsignedLong(TimePointTile::kPlaces); }
PyObject* tile_max_value_bytes() noexcept { return PyLong_FromSize_t(TimePointTile::kMaxValueBytes); }

std::string tile_describe(TimePointTile& t) {
  return "<quenzal.TimePointTile " + std::to_string(t.taken()) + " of " + std::to_string(TimePointTile::kPlaces) + ">";
}

// ================================================================ VersionChain

constexpr ErrorContext kOpeningTheChain = opening("chain");
constexpr ErrorContext kAttachingToTheChain = attaching("chain");
constexpr ErrorContext kResettingTheChain = resetting("chain");
constexpr ErrorContext kReadingAVersion{"reading a version"};
constexpr ErrorContext kWritingAVersion{"writing a version"};

// The capacity is refused before the file is made or attached to, and while the interpreter is
// still held, as raising needs it.
VersionChain chain_make(Text path, uint64_t capacity) {
  raise_refusal(VersionChain::refuse_capacity(capacity));
  return value_or_os_error(without_interpreter([&] { return VersionChain::create_or_attach(path.utf8, capacity); }),
                           kOpeningTheChain);
}

PyObject* chain_open(Text path, uint64_t capacity) {
  return VersionChainClass::new_object(
      value_or_os_error(without_interpreter([&] { return VersionChain::open(path.utf8, capacity); }),
                        kAttachingToTheChain));
}

PyObject* chain_reset(Text path, uint64_t capacity) {
  // The capacity is checked here as in chain_make, because the file is rewritten at this size,
  // which may differ from the one it had. chain_open makes no such check, since it only attaches
  // to what exists.
  raise_refusal(VersionChain::refuse_capacity(capacity));
  return VersionChainClass::new_object(
      value_or_os_error(without_interpreter([&] { return VersionChain::reset(path.utf8, capacity); }),
                        kResettingTheChain));
}

// A push or clear that meets a reset under way waits for it with the
// interpreter let go (through the gate).
void chain_push(VersionChain& c, uint64_t version, Bytes value) {
  // The chain has its own limit, lower than the tile's: by the documented sizes, a value of 48
  // bytes fits a place of a tile (52) but is refused here (44).
  if (value.size > VersionChain::kMaxValueBytes) refuse_long_value(VersionChain::kMaxValueBytes, value.size);
  InterpreterGate gate;
  auto done = c.push(version, value.data, value.size, &gate);
  // Retaken before the result is examined, as in tile_insert, because a failed push becomes a
  // Python exception on the next line.
  gate.retake();
  value_or_os_error(std::move(done), kWritingAVersion);
}

std::optional<ByteString> chain_read_at(VersionChain& c, uint64_t version) {
  auto value = value_or_os_error(c.read_at(version), kReadingAVersion);
  // The test is whether there is a value, not how long it is: a value of zero length would come
  // back as empty bytes, and None is kept for a version before anything was written.
  if (!value) return std::nullopt;
  return ByteString{std::move(*value)};
}

std::optional<Point> chain_current(VersionChain& c) {
  // The version and its value come from one call, so they belong together. Fetching them
  // separately could pair the number of one push with the value of the next.
  auto front = value_or_os_error(c.current(), kReadingAVersion);
  if (!front) return std::nullopt;
  return Point{front->first, ByteString{std::move(front->second)}};
}

void chain_clear(VersionChain& c) {
  // A clear waits for pushes under way as well as for a reset, so it too needs the gate: without
  // it, every Python thread of this process would stand still during the wait.
  InterpreterGate gate;
  auto done = c.clear(&gate);
  gate.retake();
  value_or_os_error(std::move(done), ctx::kClearing);
}
uint64_t chain_len(VersionChain& c) { return c.count(); }
uint64_t chain_capacity(VersionChain& c) { return c.capacity(); }
void chain_flush(VersionChain& c) { flush_or_raise<ChainError>(without_interpreter([&] { return c.flush(true); })); }
void chain_flush_async(VersionChain& c) { flush_or_raise<ChainError>(c.flush(false)); }
PyObject* chain_max_value_bytes() noexcept { return PyLong_FromSize_t(VersionChain::kMaxValueBytes); }

std::string chain_describe(VersionChain& c) {
  // The count and the capacity are two separate reads, so while other processes push or clear they
  // may describe different moments. That is good enough for display, but nothing should be decided
  // from this text.
  return "<quenzal.VersionChain " + std::to_string(c.count()) + " of " + std::to_string(c.capacity()) + ">";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord FenceClockClass::record = FenceClockClass::declare({
    .constructor = constructor<FenceClockClass,
        "FenceClock(path, capacity)\n--\n\n"
        "A hybrid logical clock shared by every process naming `path`: `capacity`\n"
        "participant slots, each advancing its own reading (physical_us, logical),\n"
        "and a shared clock word, the latest wall-clock time any step has read.\n"
        "Readings order events across processes even when wall clocks disagree.\n"
        "Makes the file or attaches to it; starts the process's cached wall clock.",
        &clock_make>(),
    .methods = {
        static_method<FenceClockClass, "open(path, capacity)\n--\n\n"
            "Attaches to a clock that already exists, made with `capacity`.", &clock_open>(),
        method<FenceClockClass, "register($self, pid=None)\n--\n\n"
            "Takes a free slot for `pid` (this process when None) and answers it.\n"
            "Every tick and merge names a slot register took.", &clock_register>(),
        method<FenceClockClass, "unregister($self, slot)\n--\n\n"
            "Gives the slot back so another process can take it. What the participant\n"
            "contributed stays in the shared clock: giving up the slot stops it\n"
            "advancing, it does not rewind what it already published.", &clock_unregister>(),
        method<FenceClockClass, "tick($self, slot)\n--\n\n"
            "Moves the slot's clock on for a local event; answers (physical_us, logical),\n"
            "strictly above the slot's last reading.", &clock_tick>(),
        method<FenceClockClass, "merge($self, slot, physical_us, logical)\n--\n\n"
            "Folds in a reading received from elsewhere; answers the slot's new reading,\n"
            "above both its last one and the one merged in.", &clock_merge>(),
        method<FenceClockClass, "get_local($self, slot)\n--\n\n"
            "The slot's reading, unchanged.", &clock_get_local>(),
        method<FenceClockClass, "global_fence($self)\n--\n\n"
            "The greatest reading over every registered slot: at or after every event\n"
            "any of them has recorded. (0, 0) when none is registered.", &clock_global_fence>(),
        observe_method<FenceClockClass>(),
    },
    .attributes = {
        getter<FenceClockClass, "capacity", &clock_capacity>("The number of participant slots."),
        getter<FenceClockClass, "shared_clock_us", &clock_shared_clock_us>(
            "The largest wall-clock reading, in microseconds since the Unix epoch, any\n"
            "step has taken; it only rises."),
    },
    .slots = {repr<FenceClockClass, &clock_describe>()},
});

// The sixteen places and 52 bytes in the texts are written by hand, while `lanes` and
// `max_value_bytes` read the constants of TimePointTile. A change to either constant needs the
// texts changed with it, including the 16-bit mask described for visible_mask.
ClassRecord TimePointTileClass::record = TimePointTileClass::declare({
    .constructor = constructor<TimePointTileClass,
        "TimePointTile(path)\n--\n\n"
        "Sixteen places in a file every process naming `path` shares, each holding a\n"
        "value of at most 52 bytes stamped with the version it was written at. A\n"
        "reader at a version sees the places written at or before it. Makes the\n"
        "file or attaches to it; other processes see the points without a flush.",
        &tile_make>(),
    .methods = {
        static_method<TimePointTileClass, "open(path)\n--\n\n"
            "Attaches to a tile that already exists.", &tile_open>(),
        static_method<TimePointTileClass, "reset(path)\n--\n\n"
            "Empties the tile and rewrites its file in place, answering a new tile;\n"
            "processes that map it see it emptied. Inserts and removes under way finish\n"
            "first, and those that come meanwhile wait for the reset; one that stays\n"
            "past the wait bound raises IoError(TimedOut), the tile left as it was.\n"
            "Tiles opened before the reset are refused what names a place\n"
            "(LayoutMismatch): open the tile again. A reset killed part way is finished\n"
            "by the next caller that meets it. A file at `path` that is not a tile\n"
            "(another structure's, or none's) is refused (LayoutMismatch) and left as it\n"
            "is.", &tile_reset>(),
        method<TimePointTileClass, "insert($self, version, value)\n--\n\n"
            "Puts `value` (bytes), stamped with `version`, in the lowest free place and\n"
            "answers that place. Waits for a reset under way (IoError(TimedOut) past\n"
            "the wait bound); LayoutMismatch once the tile was reset since this object\n"
            "opened it.", &tile_insert>(),
        method<TimePointTileClass, "remove($self, lane)\n--\n\n"
            "Frees a place; an empty place stays as it is. Waits for a reset and is\n"
            "refused after one, as insert is.", &tile_remove>(),
        method<TimePointTileClass, "at($self, lane)\n--\n\n"
            "(version, value) of a place, or None when it is empty. LayoutMismatch once\n"
            "the tile was reset since this object opened it.", &tile_at>(),
        method<TimePointTileClass, "visible_mask($self, version)\n--\n\n"
            "The places a reader at `version` sees, as a 16-bit mask (bit i: place i).",
            &tile_visible_mask>(),
        method<TimePointTileClass, "visible_count($self, version)\n--\n\n"
            "How many places a reader at `version` sees.", &tile_visible_count>(),
        method<TimePointTileClass, "visible($self, version)\n--\n\n"
            "(version, value) of every place a reader at `version` sees, in place order,\n"
            "from one call.", &tile_visible>(),
        method<TimePointTileClass, "flush($self)\n--\n\n"
            "Writes the tile back to its file and waits: only surviving a machine that\n"
            "stops needs it.", &tile_flush>(),
        method<TimePointTileClass, "flush_async($self)\n--\n\n"
            "Starts writing the tile back; nothing is on disk yet when it returns.",
            &tile_flush_async>(),
        enter<TimePointTileClass>(),
        exit_false<TimePointTileClass>(),
        observe_method<TimePointTileClass>(),
    },
    .attributes = {getter<TimePointTileClass, "full", &tile_full>("True when all sixteen places are taken.")},
    .slots = {
        repr<TimePointTileClass, &tile_describe>(),
        length<TimePointTileClass, &tile_len>(),
    },
    .class_attributes = {
        class_attribute<"lanes", &tile_lanes>(),
        class_attribute<"max_value_bytes", &tile_max_value_bytes>(),
    },
});

// `current` is bound as an attribute but reads the shared chain on each access and can raise.
// Python code that needs the version and the value together should take the pair once, since
// `c.current[0]` followed by `c.current[1]` may span a push. The 44 in the text of push is written
// by hand, and `max_value_bytes` reads the constant.
ClassRecord VersionChainClass::record = VersionChainClass::declare({
    .constructor = constructor<VersionChainClass,
        "VersionChain(path, capacity)\n--\n\n"
        "One value's history in a file every process naming `path` shares: up to\n"
        "`capacity` versions, each stamped with the version number it became current\n"
        "at, which must grow from one push to the next. A reader holding an old\n"
        "number reads the value as it stood then. Makes the file or attaches to it;\n"
        "other processes see the versions without a flush.",
        &chain_make>(),
    .methods = {
        static_method<VersionChainClass, "open(path, capacity)\n--\n\n"
            "Attaches to a chain that already exists, made with `capacity`.", &chain_open>(),
        static_method<VersionChainClass, "reset(path, capacity)\n--\n\n"
            "Empties the chain and rewrites its file in place at `capacity`, answering a\n"
            "new chain; processes that map it see it emptied, and go on with it unless\n"
            "it is now longer than they opened it (LayoutMismatch). Pushes and clears\n"
            "under way finish first, and those that come meanwhile wait for the reset;\n"
            "one that stays past the wait bound raises IoError(TimedOut), the chain\n"
            "left as it was. A reset killed part way is finished by the next caller\n"
            "that meets it. A file at `path` that is not a chain (another structure's,\n"
            "or none's) is refused (LayoutMismatch) and left as it is.", &chain_reset>(),
        method<VersionChainClass, "push($self, version, value)\n--\n\n"
            "Makes `value` (bytes, at most 44) current from `version`, which must be\n"
            "above the newest version's. Waits for a reset under way (IoError(TimedOut)\n"
            "past the wait bound).", &chain_push>(),
        method<VersionChainClass, "read_at($self, version)\n--\n\n"
            "The value as it stood at `version`, or None when nothing had been written\n"
            "by then.", &chain_read_at>(),
        method<VersionChainClass, "clear($self)\n--\n\n"
            "Throws every version away, in place, as a reset at the chain's capacity\n"
            "does: pushes under way finish first, those that come meanwhile wait, and a\n"
            "read it overlaps answers the emptied chain.", &chain_clear>(),
        method<VersionChainClass, "flush($self)\n--\n\n"
            "Writes the chain back to its file and waits: only surviving a machine that\n"
            "stops needs it.", &chain_flush>(),
        method<VersionChainClass, "flush_async($self)\n--\n\n"
            "Starts writing the chain back; nothing is on disk yet when it returns.",
            &chain_flush_async>(),
        enter<VersionChainClass>(),
        exit_false<VersionChainClass>(),
        observe_method<VersionChainClass>(),
    },
    .attributes = {
        getter<VersionChainClass, "current", &chain_current>(
            "(version, value) of the newest version, or None when nothing was written."),
        getter<VersionChainClass, "capacity", &chain_capacity>("The most versions the chain holds."),
    },
    .slots = {
        repr<VersionChainClass, &chain_describe>(),
        length<VersionChainClass, &chain_len>(),
    },
    .class_attributes = {class_attribute<"max_value_bytes", &chain_max_value_bytes>()},
});

}  // namespace qz::py
