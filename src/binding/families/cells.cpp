/*
 * Exposes memory-mapped shared cells, and two kinds of logical clock, as Python classes. The free
 * functions each take the native object and converted arguments, and the tables at the end bind
 * them to Python names and signatures. A file-backed class is reached in two ways: its constructor
 * makes the file or joins an existing one, while its static `open` only joins. Both turn the path
 * into a plain string with the interpreter held, do the file work with it let go, and raise once
 * it is back. Calls that may wait on another process share an InterpreterGate with the native
 * wait. The clocks touch no file, and their operations answer new objects instead of changing the
 * old ones.
 */
#include "binding/families/cells.h"

#include <optional>
#include <string>

#include "binding/contexts.h"
#include "binding/families/transport.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"
#include "platform/region_files.h"

namespace qz::py {
namespace {

using cells::HybridClock;
using cells::LazyValue;
using cells::MemoryOrder;
using cells::RateLimiter;
using cells::SharedAtomic;
using cells::SharedCell;
using cells::VectorClock;

// Each noun feeds both an opening and an attaching context, so a failed constructor and a failed
// `open` of one class name the object alike.
constexpr std::string_view kAtomicNoun = "atomic";
constexpr std::string_view kCellNoun = "cell";
constexpr std::string_view kLazyValueNoun = "lazy value";
constexpr std::string_view kLimiterNoun = "limiter";

constexpr ErrorContext kOpeningTheAtomic = opening(kAtomicNoun);
constexpr ErrorContext kAttachingToTheAtomic = attaching(kAtomicNoun);
constexpr ErrorContext kOpeningTheCell = opening(kCellNoun);
constexpr ErrorContext kAttachingToTheCell = attaching(kCellNoun);
constexpr ErrorContext kReadingTheCell{"reading the cell"};
constexpr ErrorContext kWritingTheCell{"writing the cell"};
constexpr ErrorContext kFlushingTheCell{"flushing the cell"};
constexpr ErrorContext kOpeningTheLazyValue = opening(kLazyValueNoun);
constexpr ErrorContext kAttachingToTheLazyValue = attaching(kLazyValueNoun);
constexpr ErrorContext kWaitingForTheValue{"waiting for the value"};
constexpr ErrorContext kOpeningTheLimiter = opening(kLimiterNoun);
constexpr ErrorContext kAttachingToTheLimiter = attaching(kLimiterNoun);

// A wait on a writer inside a slot that lasted past its bound.
PendingError timed_out(const ErrorContext& context) { return to_os_error(context, CellError::io(IoErrorKind::TimedOut)); }

// ================================================================ Atomic

// fetch_add_many runs this many adds or more with the interpreter let go.
constexpr uint64_t kManyAddsUnlocked = 4096;

// An unknown ordering name raises here. Every caller has the ordering parsed before its operation
// on the atomic starts, so a bad name changes nothing in the file.
MemoryOrder order_of(Text order) { return value_or_raise(cells::parse_memory_order(order.utf8)); }

// The constructor's half of the pair: it answers the native object by value, while open_atomic, a
// static method, has to wrap its result in a Python object itself.
SharedAtomic make_atomic(PyObject* path, uint64_t init) {
  // Reads the Python object, so it must come before the interpreter is let go; the lambda below
  // sees only C++ values.
  const std::string p = transport_path(path);
  // The result is carried out of the lambda and examined only after without_interpreter has
  // returned, because raising a Python exception needs the interpreter.
  return value_or_os_error(without_interpreter([&] { return SharedAtomic::create_or_attach(p, init); }),
                           kOpeningTheAtomic);
}

// There is no `init` here because nothing is created: a failure is reported as one of attaching,
// not of opening.
PyObject* open_atomic(PyObject* path) {
  const std::string p = transport_path(path);
  return AtomicClass::new_object(
      value_or_os_error(without_interpreter([&] { return SharedAtomic::open(p); }), kAttachingToTheAtomic));
}

// Two checks run in turn: the name must be an ordering at all, and then one that a load may have.
// "release" passes the first and is refused by the second, before anything is read.
uint64_t load(SharedAtomic& a, Text order) {
  const MemoryOrder o = order_of(order);
  raise_refusal(cells::refuse_load_order(o));
  return a.load(o);
}

void store(SharedAtomic& a, uint64_t value, Text order) {
  const MemoryOrder o = order_of(order);
  // The mirror of the check in load(): "acquire" is a valid name but no ordering for a store. It
  // is refused before the value is written.
  raise_refusal(cells::refuse_store_order(o));
  a.store(value, o);
}

// These operations both read and write, so every ordering that parses suits them and no second
// check follows, unlike in load() and store().
uint64_t fetch_add(SharedAtomic& a, uint64_t value, Text order) { return a.fetch_add(value, order_of(order)); }
// Unsigned arithmetic wraps: taking 1 from a stored 0 leaves 2**64 - 1 and answers 0.
uint64_t fetch_sub(SharedAtomic& a, uint64_t value, Text order) { return a.fetch_sub(value, order_of(order)); }
uint64_t fetch_or(SharedAtomic& a, uint64_t value, Text order) { return a.fetch_or(value, order_of(order)); }
// The answer is the old value, not the masked one: with 3 stored, a `value` of 6 leaves 2 and
// answers 3.
uint64_t fetch_and(SharedAtomic& a, uint64_t value, Text order) { return a.fetch_and(value, order_of(order)); }
uint64_t fetch_xor(SharedAtomic& a, uint64_t value, Text order) { return a.fetch_xor(value, order_of(order)); }
uint64_t swap(SharedAtomic& a, uint64_t value, Text order) { return a.swap(value, order_of(order)); }

// Answers the value seen rather than a success flag, so the caller compares it with `expected`.
// With 5 stored, (5, 9) answers 5 and leaves 9, while (4, 9) answers 5 and leaves 5.
uint64_t compare_exchange(SharedAtomic& a, uint64_t expected, uint64_t desired, Text order) {
  return a.compare_exchange(expected, desired, order_of(order));
}

uint64_t fetch_add_many(SharedAtomic& a, uint64_t count, uint64_t value, Text order) {
  // Parsed before the interpreter is let go, since a bad name has to raise and `order` comes from
  // a Python argument.
  const MemoryOrder o = order_of(order);
  // A short run keeps the interpreter, as handing it over and taking it back would cost more than
  // it gains. A count of 4095 ends here, as does 0; 4096 goes on to the long path.
  if (count < kManyAddsUnlocked) return a.fetch_add_many(count, value, o).first;
  // A long run: other threads run meanwhile (the object stays borrowed), and
  // between runs of adds the interpreter is taken back to run its signal
  // handlers; one that raises (Ctrl-C) ends the call with its exception, and
  // a child one forked adds nothing of this run.
  InterpreterGate gate;
  // This function lets the interpreter go itself, where cell_get and cell_set only hand their gate
  // to the native call. Until retake() no Python object may be touched.
  gate.before_sleep();
  // Built on the same gate, because running signal handlers in the middle of the run means taking
  // the interpreter back and letting it go again.
  SignalCheck signals(gate);
  const SharedAtomic::ManyAdds run = a.fetch_add_many(count, value, o, &signals);
  // Must precede raise_if_interrupted(), which may raise and so needs the interpreter. When it
  // does raise, `run.first` is lost to the caller, but the adds already made remain in the file.
  gate.retake();
  signals.raise_if_interrupted();
  return run.first;
}

// The value is a snapshot: another process may change it before the text is read.
std::string describe_atomic(SharedAtomic& a) { return "<quenzal.Atomic value=" + std::to_string(a.peek()) + ">"; }

// ================================================================ Cell

SharedCell make_cell(PyObject* path, uint64_t value_size) {
  const std::string p = transport_path(path);
  // Checked before the file work, so a refused size neither creates a file nor attaches to one.
  raise_refusal(SharedCell::refuse_value_size(value_size));
  return value_or_os_error(without_interpreter([&] { return SharedCell::create_or_attach(p, value_size); }),
                           kOpeningTheCell);
}

// The caller has to name the size again. It is first held to the permitted range, as in make_cell,
// and then passed to SharedCell::open along with the path.
PyObject* open_cell(PyObject* path, uint64_t value_size) {
  const std::string p = transport_path(path);
  raise_refusal(SharedCell::refuse_value_size(value_size));
  return CellClass::new_object(
      value_or_os_error(without_interpreter([&] { return SharedCell::open(p, value_size); }), kAttachingToTheCell));
}

PyObject* cell_get(SharedCell& c) {
  // The bytes object is allocated up front and filled in place, which saves a second copy. Nothing
  // else refers to it yet, so changing a normally immutable object is allowed. It is declared
  // before the gate, so on a throw the gate is destroyed first and the reference is dropped after
  // it.
  Ref out = new_bytes(c.value_size());
  InterpreterGate gate;
  // False means that a writer stayed inside the slot beyond the wait's bound. The half-filled
  // object is then dropped and never reaches the caller.
  if (!c.get(bytes_data(out), &gate)) throw timed_out(kReadingTheCell);
  // get() may have let the interpreter go while it waited, so it is taken back before the object
  // is handed on.
  gate.retake();
  return out.release();
}

void cell_set(SharedCell& c, Bytes value) {
  // set() receives a bare pointer and no length, so the size must match exactly beforehand: for a
  // cell of 8 bytes, both 7 and 9 are refused. Without this check a short value would be read past
  // its end.
  if (value.size != c.value_size()) throw to_os_error(kWritingTheCell, CellError(CellError::PayloadTooLarge));
  InterpreterGate gate;
  // No retake() follows as in cell_get, because after a successful write this function touches no
  // Python object.
  if (!c.set(value.data, &gate)) throw timed_out(kWritingTheCell);
}

uint64_t cell_version(SharedCell& c) { return c.version(); }
uint64_t cell_value_size(SharedCell& c) { return c.value_size(); }

void cell_flush(SharedCell& c) {
  // Waiting for storage can take long, so other Python threads run meanwhile; a failure is raised
  // after the interpreter is back.
  value_or_os_error(without_interpreter([&] { return c.flush(); }), kFlushingTheCell);
}

// The version is read without waiting for a writer, so the text can show an odd number when a
// write is under way.
std::string describe_cell(SharedCell& c) {
  return "<quenzal.Cell value_size=" + std::to_string(c.value_size()) + " version=" + std::to_string(c.version()) +
         ">";
}

// ================================================================ LazyValue

LazyValue make_lazy(PyObject* path, uint64_t value_bytes) {
  // The size is refused before the path is even converted, so no file is made for a size that a
  // lazy value cannot hold.
  raise_refusal(LazyValue::refuse_value_bytes(value_bytes));
  const std::string p = transport_path(path);
  return value_or_os_error(without_interpreter([&] { return LazyValue::create_or_attach(p, value_bytes); }),
                           kOpeningTheLazyValue);
}

PyObject* open_lazy(PyObject* path, uint64_t value_bytes) {
  raise_refusal(LazyValue::refuse_value_bytes(value_bytes));
  const std::string p = transport_path(path);
  return LazyValueClass::new_object(
      value_or_os_error(without_interpreter([&] { return LazyValue::open(p, value_bytes); }), kAttachingToTheLazyValue));
}

// claim, publish and abandon all get their process id here, so the default and the check are the
// same for each. A claim is tied to the id it was made with: one taken with an explicit `pid` has
// to be published or abandoned with that same `pid`, not with None from another process.
uint32_t pid_or_own(std::optional<uint32_t> pid) {
  const uint32_t who = pid.value_or(static_cast<uint32_t>(platform::own_process_id()));
  // The check covers an id given by the caller as well as this process's own.
  raise_refusal(LazyValue::refuse_pid(who));
  return who;
}

bool claim(LazyValue& v, std::optional<uint32_t> pid) { return v.claim(pid_or_own(pid)); }
bool abandon(LazyValue& v, std::optional<uint32_t> pid) { return v.abandon(pid_or_own(pid)); }

bool publish(LazyValue& v, Bytes value, std::optional<uint32_t> pid) {
  const uint32_t who = pid_or_own(pid);
  // A value of the wrong size raises before the cell is touched, so the claim is still held: the
  // caller can publish a proper value or abandon it. As in cell_set, the native call gets no
  // length and relies on this check.
  raise_refusal(v.refuse_value(value.size));
  return v.publish(value.data, who);
}

PyObject* lazy_get(LazyValue& v) {
  // A quick look that spares the allocation when nothing is published. It does not decide the
  // outcome: get() below has its own answer, and a false one there also gives None.
  if (!v.ready()) return Py_NewRef(Py_None);
  Ref out = new_bytes(v.value_size());
  if (!v.get(bytes_data(out))) return Py_NewRef(Py_None);
  return out.release();
}

platform::MonoTime lazy_deadline(double timeout) {
  // Written as a negated comparison so that NaN is refused too: every ordered comparison with NaN
  // is false, so `timeout <= 0` would let it through.
  if (!(timeout > 0)) throw value_error("the timeout must be positive");
  return *deadline_of(timeout);
}

// Waits for the value into `out`, the interpreter let go; a signal whose
// handler raised (or forked, in the child) ends the call.
Result<LazyValue::Waited, LazyWaitError> wait_into(LazyValue& v, const Ref& out, const platform::MonoTime& deadline) {
  // The gate is shared by the wait, which lets the interpreter go while it sleeps, and by the
  // signal check, which needs it back to run handlers. `out` must already be allocated at the
  // value's full size, since the wait writes straight into it.
  InterpreterGate gate;
  SignalCheck signals(gate);
  auto waited = v.wait(bytes_data(out), deadline, &gate, &signals);
  // The outcome stays a plain C++ value until the interpreter is back; only then may anything be
  // raised.
  gate.retake();
  // An interruption outranks the outcome: if the value arrived but a handler raised, the exception
  // leaves and the value is not returned.
  signals.raise_if_interrupted();
  return waited;
}

PyObject* lazy_wait(LazyValue& v, double timeout) {
  // Comes first, so that a bad timeout raises before anything is allocated.
  const platform::MonoTime deadline = lazy_deadline(timeout);
  Ref out = new_bytes(v.value_size());
  // Every failure ends the call here: a timeout, a dead claimant and an abandoned claim all become
  // OSError. get_or_compute goes through the same wait but tries again after the last two.
  value_or_os_error(wait_into(v, out, deadline), kWaitingForTheValue);
  return out.release();
}

// The claim of a computation under way: given back unless its value was
// published, however the computation ends (it raised, or answered what
// cannot be published). It is the claiming process's: a child forked
// inside the computation gives nothing back.
class ComputingClaim {
 public:
  // Does not claim anything: the caller must already have won `v.claim(pid)`, and `v` must outlive
  // this object.
  ComputingClaim(LazyValue& v, uint32_t pid) noexcept : v_(v), pid_(pid) {}
  // With a copy, two destructors would give the claim back, and the second could take away a claim
  // that the same process had made anew in between.
  ComputingClaim(const ComputingClaim&) = delete;
  ComputingClaim& operator=(const ComputingClaim&) = delete;
  ~ComputingClaim() {
    // Needs both conditions. A published value leaves nothing to give back, and in a forked child
    // `pid_` is still the parent's id, so abandoning there would take the claim from a parent that
    // is still computing.
    if (!published_ && taken_.here()) v_.abandon(pid_);
  }
  bool publish(const Bytes& value) noexcept {
    // When the publish fails, `published_` stays false and the destructor still calls abandon(),
    // which answers false if the claim is no longer this process's.
    published_ = v_.publish(value.data, pid_);
    return published_;
  }

 private:
  LazyValue& v_;
  uint32_t pid_;
  // Remembers the process in which this object was constructed, which the destructor compares with
  // the one it runs in.
  TakenHere taken_;
  bool published_ = false;
};

// The value: computed here by `compute()` when this process wins the claim,
// else waited for; a claim given back or left by a dead claimant is claimed
// again. `timeout` bounds each wait for another's computation. A child
// forked inside compute() or a signal handler of the wait claims, publishes
// and gives back nothing in its parent's name.
PyObject* get_or_compute(LazyValue& v, PyObject* compute, double timeout) {
  // Checked even when the value is already published, so a timeout of 0 always raises. The
  // deadline is handed only to the wait: a slow compute() is not cut short by it.
  const platform::MonoTime deadline = lazy_deadline(timeout);
  const EnteringProcess entered;
  // Taken once for the whole call. After a fork it would still name the parent, which is why
  // `entered` is checked again wherever Python code may have run.
  const auto me = static_cast<uint32_t>(entered.pid());
  // One buffer serves every round of the loop; it is released only on a path that returns.
  Ref out = new_bytes(v.value_size());
  for (;;) {
    entered.check();  // a finalizer run as the last wait took the interpreter back may have forked
    // Reading comes before claiming, so a value that is already there is answered without calling
    // compute().
    if (v.get(bytes_data(out))) return out.release();
    if (v.claim(me)) {
      // From here every way out of this block passes the claim's destructor, so an exception lets
      // the next claimant in instead of leaving the others to wait.
      ComputingClaim claim(v, me);
      // Runs arbitrary Python code with no lock of this function held: it may raise, fork or take
      // any length of time. The call answers a new reference, or null with the Python error
      // already set.
      Ref made = Ref::steal(PyObject_CallNoArgs(compute));
      if (!made) throw ErrorAlreadySet{};
      // Must stand between compute() and the publish: a child forked inside compute() returns here
      // as well, and would otherwise publish under its parent's id.
      entered.check();
      const Bytes value = to_item(made.get());
      // The result may be no bytes at all, or of the wrong size. Either one raises, and the
      // unwinding gives the claim back.
      raise_refusal(v.refuse_value(value.size));
      // Answers the very object that compute() made, without reading the cell again; `out` is
      // simply dropped.
      if (claim.publish(value)) return made.release();
      continue;  // the claim was taken over meanwhile: another value stands
    }
    // Reached when the claim was lost, to a live claimant or because a value was published in
    // between. A signal handler that raised leaves the function from inside this call.
    auto waited = wait_into(v, out, deadline);
    if (waited) return out.release();
    // Only a timeout ends the call. Suppose another process claims and then dies: the wait fails
    // with a different error, the loop starts over, get() finds nothing, and this process may win
    // the claim and compute the value itself.
    if (waited.error() == LazyWaitError(LazyWaitError::TimedOut)) throw to_os_error(kWaitingForTheValue, waited.error());
  }
}

bool lazy_ready(LazyValue& v) { return v.ready(); }
uint64_t lazy_value_size(LazyValue& v) { return v.value_size(); }

// Asks ready() only once, so the text is consistent in itself even if the value is published while
// it is being built.
std::string describe_lazy(LazyValue& v) {
  return std::string("<quenzal.LazyValue ") + (v.ready() ? "ready" : "not yet published") + " of " +
         std::to_string(v.value_size()) + " bytes>";
}

// ================================================================ RateLimiter

RateLimiter make_limiter(PyObject* path, uint32_t capacity, uint32_t refill_per_second) {
  // A capacity or rate that the bucket cannot work with is refused before the path is converted,
  // so no file is made with it.
  raise_refusal(RateLimiter::refuse_config(capacity, refill_per_second));
  const std::string p = transport_path(path);
  return value_or_os_error(
      without_interpreter([&] { return RateLimiter::create_or_attach(p, capacity, refill_per_second); }),
      kOpeningTheLimiter);
}

PyObject* open_limiter(PyObject* path, uint32_t capacity, uint32_t refill_per_second) {
  const std::string p = transport_path(path);
  return RateLimiterClass::new_object(value_or_os_error(
      without_interpreter([&] { return RateLimiter::open(p, capacity, refill_per_second); }), kAttachingToTheLimiter));
}

// Takes all or nothing and answers at once instead of waiting for a refill. With 10 tokens in the
// bucket, taking 4 leaves 6; asking for 7 straight after answers False and the 6 stay, apart from
// what is earned meanwhile.
bool try_acquire(RateLimiter& l, uint32_t n) { return l.try_acquire(n); }
uint64_t available(RateLimiter& l) { return l.available(); }
uint64_t limiter_capacity(RateLimiter& l) { return l.capacity(); }
uint64_t limiter_rate(RateLimiter& l) { return l.refill_per_second(); }
void reset(RateLimiter& l) { l.reset(); }

void limiter_flush(RateLimiter& l) {
  value_or_os_error(without_interpreter([&] { return l.flush(); }), ctx::kFlushing);
}

std::string describe_limiter(RateLimiter& l) {
  return "<quenzal.RateLimiter " + std::to_string(l.available()) + " of " + std::to_string(l.capacity()) +
         " tokens, " + std::to_string(l.refill_per_second()) + "/s>";
}

// ================================================================ Clock

HybridClock make_clock(uint64_t physical, uint64_t logical) { return HybridClock{physical, logical}; }

using ClockArg = InstanceOf<ClockClass>;

PyObject* clock_now() { return ClockClass::new_object(HybridClock::now()); }

// Leaves `c` as it is. By the usual rule of hybrid clocks, (100, 3) advanced at 105 gives (105,
// 0), while at 90, with the wall clock behind, it gives (100, 4): the result is later than the
// reading either way. A failure is raised rather than answered as a clock.
PyObject* advance(HybridClock& c, uint64_t physical) {
  return ClockClass::new_object(value_or_raise(c.advance(physical)));
}

// Neither clock is changed. By the same rule, (100, 3) receiving (120, 5) at wall time 110 gives
// (120, 6): the largest physical part wins, and the count goes one past that of the clock it came
// from.
PyObject* clock_merge(HybridClock& c, ClockArg received, uint64_t physical) {
  return ClockClass::new_object(value_or_raise(c.merge(received.value(), physical)));
}

uint64_t physical(HybridClock& c) { return c.physical; }
uint64_t logical(HybridClock& c) { return c.logical; }
// Has to agree with the equality in clock_compare: Python requires equal objects to have equal
// hashes, or lookups in dicts and sets would miss.
uint64_t clock_hash(HybridClock& c) { return c.hash(); }

// The physical part decides first and the count only breaks ties, so (5, 9) is before (6, 0).
bool clock_compare(HybridClock& a, HybridClock& b, int op) {
  switch (op) {
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_GT: return a > b;
    // Python passes one of six operations, so what is left for the default is Py_GE.
    default: return a >= b;
  }
}

// The dot separates two whole numbers and is no decimal point: 5.10 is later than 5.9.
std::string describe_clock(HybridClock& c) {
  return "<quenzal.Clock " + std::to_string(c.physical) + "." + std::to_string(c.logical) + ">";
}

// ================================================================ CausalClock

VectorClock make_causal() { return VectorClock{}; }

using CausalArg = InstanceOf<CausalClockClass>;

// The range of `node` is checked by the clock's own tick(), whose error is raised here; the clock
// it was called on keeps its counts.
PyObject* tick(VectorClock& c, uint64_t node) { return CausalClockClass::new_object(value_or_raise(c.tick(node))); }

uint64_t count(VectorClock& c, uint64_t node) {
  // The next line indexes the counts directly, so the range must be checked first: with 16
  // participants, node 15 is the last and 16 would read past the end.
  raise_refusal(VectorClock::refuse_node(node));
  return c.counts[node];
}

std::vector<uint64_t> counts(VectorClock& c) { return {c.counts.begin(), c.counts.end()}; }
// Takes the larger count for each participant: [2, 0, ...] and [1, 3, ...] give [2, 3, ...]. A
// maximum cannot overflow, so unlike tick() there is no error to raise.
PyObject* causal_merge(VectorClock& c, CausalArg other) { return CausalClockClass::new_object(c.merge(other.value())); }
std::string causal_compare(VectorClock& c, CausalArg other) { return cells::order_name(c.compare(other.value())); }
bool happened_before(VectorClock& c, CausalArg other) {
  // Before means that no count here is larger than the other's and at least one is smaller: [1, 0,
  // ...] is before [1, 2, ...]. Equal clocks answer False.
  return c.compare(other.value()) == VectorClock::Order::Before;
}
bool concurrent_with(VectorClock& c, CausalArg other) {
  // True when each clock is ahead somewhere, as with [2, 0, ...] and [1, 1, ...]. A False from
  // happened_before does not imply this, since the clocks may also be equal or in the opposite
  // order.
  return c.compare(other.value()) == VectorClock::Order::Concurrent;
}
// Takes no clock, because it is bound as an attribute of the class and can be read without making
// an instance.
uint64_t nodes() { return VectorClock::kNodes; }

std::string describe_causal(VectorClock& c) {
  std::string out = "<quenzal.CausalClock [";
  for (uint64_t i = 0; i < VectorClock::kNodes; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(c.counts[i]);
  }
  return out + "]>";
}

}  // namespace

// ================================================================ tables

ClassRecord AtomicClass::record = AtomicClass::declare({
    .constructor = constructor<AtomicClass,
        "Atomic(path, init=0)\n--\n\n"
        "An unsigned 64-bit integer in a file that every process naming the same\n"
        "path maps. The file is made with `init` if no process has made it; an\n"
        "existing value is left alone. Each call is one atomic instruction with the\n"
        "memory ordering named by `order`: relaxed, acquire, release, acq_rel or\n"
        "seq_cst (a load cannot be release, a store cannot be acquire). Arithmetic\n"
        "wraps modulo 2**64.",
        &make_atomic>(),
    .methods = {
        method<AtomicClass, "load($self, order=\"seq_cst\")\n--\n\nThe value.", &load>(),
        method<AtomicClass, "store($self, value, order=\"seq_cst\")\n--\n\nPuts `value` in without reading.", &store>(),
        method<AtomicClass, "fetch_add($self, value=1, order=\"seq_cst\")\n--\n\n"
                            "Adds `value`; answers the value before.", &fetch_add>(),
        method<AtomicClass, "fetch_sub($self, value=1, order=\"seq_cst\")\n--\n\n"
                            "Subtracts `value` (below zero wraps to the top); answers the value before.",
               &fetch_sub>(),
        method<AtomicClass, "fetch_or($self, value, order=\"seq_cst\")\n--\n\n"
                            "Sets the bits of `value`; answers the value before.", &fetch_or>(),
        method<AtomicClass, "fetch_and($self, value, order=\"seq_cst\")\n--\n\n"
                            "Keeps only the bits of `value`; answers the value before.", &fetch_and>(),
        method<AtomicClass, "fetch_xor($self, value, order=\"seq_cst\")\n--\n\n"
                            "Flips the bits of `value`; answers the value before.", &fetch_xor>(),
        method<AtomicClass, "fetch_add_many($self, count, value=1, order=\"seq_cst\")\n--\n\n"
                            "`count` separate adds of `value` (other processes may act between them);\n"
                            "answers what the first add read, or 0 when `count` is 0. The time it takes\n"
                            "grows with `count`: tens of millions of adds a second, so 2**31 take\n"
                            "about a minute. A long run lets other threads run meanwhile and runs the\n"
                            "interpreter's signal handlers about every million adds: one that raises\n"
                            "(KeyboardInterrupt on Ctrl-C) ends the call with its exception, and the\n"
                            "adds already made stay made.", &fetch_add_many>(),
        method<AtomicClass, "swap($self, value, order=\"seq_cst\")\n--\n\n"
                            "Puts `value` in; answers the value before.", &swap>(),
        method<AtomicClass, "compare_exchange($self, expected, new, order=\"seq_cst\")\n--\n\n"
                            "Puts `new` in if the value is `expected`; answers the value that was\n"
                            "there, which equals `expected` exactly when `new` went in.",
               &compare_exchange>(),
        static_method<AtomicClass, "open(path)\n--\n\nAttaches to an existing atomic; its value is left alone.",
                      &open_atomic>(),
        observe_method<AtomicClass>(),
        enter<AtomicClass>(),
        exit_false<AtomicClass>(),
    },
    .slots = {repr<AtomicClass, &describe_atomic>()},
});

// In each text the part before `--` is the signature Python shows, and the rest is the
// documentation. The parameters are listed in the order of the C++ function's arguments after the
// object, so a change to one has to be made in the other.
ClassRecord CellClass::record = CellClass::declare({
    .constructor = constructor<CellClass,
        "Cell(path, value_size)\n--\n\n"
        "A value of `value_size` bytes (1 to 52) in a file that every process naming\n"
        "the same path maps, with a version that steps by two on every write.\n"
        "Readers copy without a lock and always get one whole write; writers take\n"
        "turns. A writer killed in the middle of a write is undone: its write is\n"
        "lost, never half seen.",
        &make_cell>(),
    .methods = {
        method<CellClass, "get($self)\n--\n\nThe value: one whole write (or the initial zeros).", &cell_get>(),
        method<CellClass, "set($self, value)\n--\n\nWrites `value`, bytes of exactly value_size bytes.", &cell_set>(),
        method<CellClass, "flush($self)\n--\n\n"
                          "Writes the file back to storage and waits; other processes see a set\n"
                          "without it.", &cell_flush>(),
        static_method<CellClass, "open(path, value_size)\n--\n\n"
                                 "Attaches to an existing cell made with `value_size`.", &open_cell>(),
        enter<CellClass>(),
        exit_false<CellClass>(),
    },
    .attributes = {
        getter<CellClass, "version", &cell_version>("The version word: even between writes, odd during one."),
        getter<CellClass, "value_size", &cell_value_size>("The value's size in bytes."),
    },
    .slots = {repr<CellClass, &describe_cell>()},
});

// The C++ functions declare no default arguments: `pid=None` and `timeout=30.0` stand only in
// these texts. None arrives as an empty optional, which pid_or_own turns into this process's id.
ClassRecord LazyValueClass::record = LazyValueClass::declare({
    .constructor = constructor<LazyValueClass,
        "LazyValue(path, value_bytes)\n--\n\n"
        "A value of `value_bytes` bytes (1 to 56) computed once, by whichever\n"
        "process claims it, and read by every process naming the same path. A\n"
        "process claim()s, computes, and publish()es (or abandon()s); the others\n"
        "get() or wait(). get_or_compute() does all of it in one call. A claim\n"
        "abandoned, or whose process has died, is taken over by the next claim.",
        &make_lazy>(),
    .methods = {
        method<LazyValueClass, "claim($self, pid=None)\n--\n\n"
                               "True when this caller (`pid`, None: this process) won the right to\n"
                               "compute and must publish; False once claimed by a live process or\n"
                               "published.", &claim>(),
        method<LazyValueClass, "publish($self, value, pid=None)\n--\n\n"
                               "Publishes `value` (bytes of exactly value_bytes bytes); True when it\n"
                               "was this caller's claim to publish, False otherwise.", &publish>(),
        method<LazyValueClass, "abandon($self, pid=None)\n--\n\n"
                               "Gives back this caller's claim (`pid`, None: this process) without\n"
                               "publishing, so the next claim() wins it; waiters are told. True when\n"
                               "there was such a claim to give back.", &abandon>(),
        method<LazyValueClass, "get_or_compute($self, compute, timeout=30.0)\n--\n\n"
                               "The value: computed here by compute() (bytes of exactly value_bytes\n"
                               "bytes) when this process wins the claim, else waited for, at most\n"
                               "`timeout` seconds at a time. An exception compute() raises gives the\n"
                               "claim back and is raised here; a claim given back or left by a dead\n"
                               "claimant is claimed again.", &get_or_compute>(),
        method<LazyValueClass, "get($self)\n--\n\nThe value, or None while nothing is published.", &lazy_get>(),
        method<LazyValueClass, "wait($self, timeout=30.0)\n--\n\n"
                               "Waits for the value and answers it; raises OSError when `timeout`\n"
                               "seconds pass first, the claimant has died or the claim was abandoned.\n"
                               "Other threads run meanwhile; Ctrl-C ends the wait.", &lazy_wait>(),
        static_method<LazyValueClass, "open(path, value_bytes)\n--\n\n"
                                      "Attaches to an existing lazy value made with `value_bytes`.",
                      &open_lazy>(),
    },
    .attributes = {
        getter<LazyValueClass, "ready", &lazy_ready>("Whether a value has been published."),
        getter<LazyValueClass, "value_size", &lazy_value_size>("The value's size in bytes."),
    },
    .slots = {repr<LazyValueClass, &describe_lazy>()},
});

ClassRecord RateLimiterClass::record = RateLimiterClass::declare({
    .constructor = constructor<RateLimiterClass,
        "RateLimiter(path, capacity, refill_per_second)\n--\n\n"
        "A token bucket in a file shared by every process naming the same path, so\n"
        "one rate holds across all of them. It holds at most `capacity` tokens and\n"
        "earns `refill_per_second` a second, measured on the monotonic clock. The\n"
        "file is made full if no process has made it; an existing one must have\n"
        "been made with the same capacity and rate. A steady poller gets the rate\n"
        "less at most 0.5%: a refill keeps the part of a token earned toward the\n"
        "next one, and one whose tokens would not fill whole microseconds waits\n"
        "until rounding them up gives away at most 1/200 of them (at 999,999 a\n"
        "second tokens come back 200 at a time, at 1,000,000 one at a time). A\n"
        "capacity under 200 microseconds of the rate gives away up to a\n"
        "microsecond's earning each time the bucket fills. No stretch of time\n"
        "grants more than `capacity` plus the rate over it. Every take\n"
        "refills first, so time the bucket spends full earns nothing: a burst after\n"
        "any pause gets `capacity` and what the rate earns while it runs, no more.\n"
        "Time is kept in microseconds modulo 2**32, so after about 71.6 minutes\n"
        "without a refill only the remainder counts.",
        &make_limiter>(),
    .methods = {
        method<RateLimiterClass, "try_acquire($self, n=1)\n--\n\n"
                                 "Takes `n` tokens: True when taken, False when there were not enough\n"
                                 "(nothing is taken then).", &try_acquire>(),
        method<RateLimiterClass, "reset($self)\n--\n\nRefills the bucket to full.", &reset>(),
        method<RateLimiterClass, "flush($self)\n--\n\n"
                                 "Writes the file back to storage and waits; other processes see every\n"
                                 "take without it.", &limiter_flush>(),
        static_method<RateLimiterClass, "open(path, capacity, refill_per_second)\n--\n\n"
                                        "Attaches to an existing limiter made with this capacity and rate.",
                      &open_limiter>(),
        observe_method<RateLimiterClass>(),
    },
    .attributes = {
        getter<RateLimiterClass, "available", &available>("Tokens available now; nothing is taken."),
        getter<RateLimiterClass, "capacity", &limiter_capacity>("The most tokens the bucket holds."),
        getter<RateLimiterClass, "refill_per_second", &limiter_rate>("Tokens earned per second."),
    },
    .slots = {repr<RateLimiterClass, &describe_limiter>()},
});

// Comparison and hash are listed together because a Python type that defines equality without a
// hash cannot be a dict key. Both are sound only while a reading never changes, which is why there
// are getters but no setters.
ClassRecord ClockClass::record = ClockClass::declare({
    .constructor = constructor<ClockClass,
        "Clock(physical=0, logical=0)\n--\n\n"
        "A hybrid logical clock reading: wall-clock microseconds and a count that\n"
        "orders events sharing one reading. Readings are immutable values; they\n"
        "compare by (physical, logical) and travel as the caller sends them.",
        &make_clock>(),
    .methods = {
        static_method<ClockClass, "now()\n--\n\nThe wall clock in microseconds, with a count of 0.", &clock_now>(),
        method<ClockClass, "advance($self, physical)\n--\n\n"
                           "The next reading of a local event when the wall clock reads `physical`.",
               &advance>(),
        method<ClockClass, "merge($self, received, physical)\n--\n\n"
                           "The reading a receiver of the Clock `received` takes when its wall\n"
                           "clock reads `physical`: after both this reading and the received one.",
               &clock_merge>(),
    },
    .attributes = {
        getter<ClockClass, "physical", &physical>("The physical reading in microseconds."),
        getter<ClockClass, "logical", &logical>("The count within the physical reading."),
    },
    .slots = {
        repr<ClockClass, &describe_clock>(),
        rich_compare<ClockClass, &clock_compare>(),
        hash<ClockClass, &clock_hash>(),
    },
});

// No rich comparison is listed, unlike for Clock: vector clocks are only partly ordered, and `<`
// could not tell a concurrent pair from a later one. Callers use compare() and its two shorthands.
// The constructor takes no counts, so a clock gets its counts through tick() and merge().
ClassRecord CausalClockClass::record = CausalClockClass::declare({
    .constructor = constructor<CausalClockClass,
        "CausalClock()\n--\n\n"
        "A vector clock of 16 participants, numbered 0 to 15: it tells whether one\n"
        "event happened before another or concurrently with it. Clocks are\n"
        "immutable values that travel as the caller sends them.",
        &make_causal>(),
    .methods = {
        method<CausalClockClass, "tick($self, node)\n--\n\nA copy with participant `node`'s count one higher.",
               &tick>(),
        method<CausalClockClass, "count($self, node)\n--\n\nParticipant `node`'s count.", &count>(),
        method<CausalClockClass, "merge($self, other)\n--\n\n"
                                 "A clock holding the larger of the two clocks' counts for every\n"
                                 "participant.", &causal_merge>(),
        method<CausalClockClass, "compare($self, other)\n--\n\n"
                                 "\"before\", \"after\", \"equal\" or \"concurrent\".", &causal_compare>(),
        method<CausalClockClass, "happened_before($self, other)\n--\n\n"
                                 "Whether this clock's event happened before `other`'s.", &happened_before>(),
        method<CausalClockClass, "concurrent_with($self, other)\n--\n\n"
                                 "Whether neither event happened before the other.", &concurrent_with>(),
    },
    .attributes = {
        getter<CausalClockClass, "counts", &counts>("The 16 counts in participant order."),
    },
    .slots = {repr<CausalClockClass, &describe_causal>()},
    .class_attributes = {class_attribute<"nodes", &nodes>()},
});

}  // namespace qz::py
