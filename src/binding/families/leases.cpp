/*
 * Turns Python calls on leases, holds and elections into calls on OwnerLease and LeaderElection,
 * and their results into Python values or exceptions. The small functions check the pid and the
 * value's size first, so a refused argument raises before the lease or election is acted on, and
 * the class tables at the end bind them to their Python names. Ownership lives in the shared file
 * and is asked for on each call. A hold adds the pid and the term of one claim, with a reference
 * to the lease object, and give_back is the single way it returns the lease. Waits on the disk or
 * on a reset run with the interpreter let go, or under a gate that can let it go.
 */
#include "binding/families/leases.h"

#include <optional>
#include <span>
#include <string>

#include "binding/contexts.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"
#include "platform/region_files.h"

namespace qz::py {
namespace {

using leases::Claimant;
using leases::LeaderElection;
using leases::LeaseValue;
using leases::OwnerLease;

// What was being done when a call failed; lease_error puts the context's text and a colon in front
// of the reason. They are constexpr, so the text itself is built only once there is an error to
// report.
constexpr ErrorContext kOpeningTheLease = opening("lease");
constexpr ErrorContext kAttachingToTheLease = attaching("lease");
constexpr ErrorContext kResettingTheLease = resetting("lease");
constexpr ErrorContext kOpeningTheElection = opening("election");
constexpr ErrorContext kAttachingToTheElection = attaching("election");

// Read again on each call and not kept in a static here, since a forked child has another process
// id than its parent.
uint32_t own_pid() { return static_cast<uint32_t>(platform::own_process_id()); }

// ================================================================ OwnerLease

// The lease's errors: a file of another shape is a ValueError, an I/O
// failure an OSError with its kind's description.
PendingError lease_error(const ErrorContext& context, const LeaseError& error) {
  // The message is the context, then ": ", then the reason. Only LayoutMismatch is told apart; any
  // other code falls through to the description of error.kind, so a new code that is not an I/O
  // failure needs its own branch above that line.
  std::string text;
  context.append_to(text);
  text += ": ";
  if (error.code == LeaseError::LayoutMismatch) {
    text += "the file is a lease of another shape";
    return value_error(std::move(text));
  }
  text += IoFailure::kind_only(error.kind).display();
  return os_error(std::move(text));
}

// Unwraps a lease result or throws its error as the Python exception chosen by lease_error. A lost
// claim or a pid that does not own the lease is no error here: those come back as an empty
// optional or false inside a good result.
template <class T>
T lease_value_or_raise(Result<T, LeaseError>&& r, const ErrorContext& context) {
  if (!r) throw lease_error(context, r.error());
  return std::move(r).value();
}

// None and b"" both give a span of length 0, so the lease gets the same empty token for either.
// The span only points into the caller's bytes object and copies nothing, so it must not be kept
// beyond the call. A value that is too long raises here, before the file is opened or reset.
std::span<const uint8_t> value_span(const std::optional<Bytes>& value) {
  if (!value) return {};
  raise_refusal(OwnerLease::refuse_value(value->size));
  return {value->data, value->size};
}

// A pid given by the caller and the default go through the same check. The pid must be one that
// can own a lease, as an owner of 0 is read as nobody further down.
uint32_t lease_pid(std::optional<uint32_t> pid) {
  const uint32_t who = pid.value_or(own_pid());
  raise_refusal(OwnerLease::refuse_pid(who));
  return who;
}

// The second field stays empty, so the claimant names a process and no particular claim. If pid 7
// takes the lease at term 3, loses it and takes it again at term 5, release(pid=7) still gives it
// back, while a hold made at term 3 no longer acts on it.
Claimant pid_claimant(std::optional<uint32_t> pid) { return Claimant{lease_pid(pid), std::nullopt}; }

// value_span runs before the interpreter is let go because it can raise. The lambda then uses only
// the path's text and the span, and makes or touches no Python object.
OwnerLease make_lease(FilePath path, std::optional<Bytes> value) {
  const auto v = value_span(value);
  return lease_value_or_raise(without_interpreter([&] { return OwnerLease::create_or_attach(path.utf8, v); }),
                              kOpeningTheLease);
}

// A static method has no object waiting to be filled as the constructor has, so it makes the
// Python object itself. There is no value parameter because this attaches to a lease that exists
// already and leaves its token alone.
PyObject* open_lease(FilePath path) {
  return OwnerLeaseClass::new_object(
      lease_value_or_raise(without_interpreter([&] { return OwnerLease::open(path.utf8); }), kAttachingToTheLease));
}

// The value is checked first, so one that is too long raises while the current owner and token are
// still untouched.
PyObject* reset_lease(FilePath path, std::optional<Bytes> value) {
  const auto v = value_span(value);
  return OwnerLeaseClass::new_object(lease_value_or_raise(
      without_interpreter([&] { return OwnerLease::reset(path.utf8, v); }), kResettingTheLease));
}

// A claim waits for a reset under way (refused when it stays past the
// bound), with the interpreter let go once the wait is long.
std::optional<uint32_t> claim(OwnerLease& lease, uint32_t who, uint64_t grace_epochs) {
  // The gate is passed by address and has to live until the claim returns, so it is a local of
  // this function and not of its callers.
  InterpreterGate gate;
  // The answer is the term of the claim that now owns the lease, or nothing when the claim was not
  // won. hold keeps the term; try_acquire only asks whether there is one.
  return lease.claim(who, grace_epochs, &gate);
}

// The term is dropped and no hold is made, so nothing here gives the lease back by itself: the
// caller has to call release. With the default grace of 0, one epoch step since the owner's last
// beat is enough for a higher pid to take the lease, by the rule in the class's docstring.
bool try_acquire(OwnerLease& lease, uint64_t grace_epochs, std::optional<uint32_t> pid) {
  return claim(lease, lease_pid(pid), grace_epochs).has_value();
}

// Takes the Python object and not just the lease inside it, because the hold carries a reference
// to that object and reaches the lease through it later.
PyObject* hold(PyObject* self, uint64_t grace_epochs, std::optional<uint32_t> pid) {
  OwnerLease& lease = OwnerLeaseClass::value(self);
  const uint32_t who = lease_pid(pid);
  const auto term = claim(lease, who, grace_epochs);
  if (!term) {
    // The owner is read after the claim has failed, so it may have changed in between. The message
    // can name a process that came later than the one that won, and an owner of 0, such as a lease
    // just given back, gets the general message instead of "process 0".
    const uint32_t owner = lease.owner();
    if (owner != 0) throw contended("process " + std::to_string(owner) + " holds this lease");
    throw contended("the lease could not be taken");
  }
  // A hold that cannot be made gives the lease back as it goes.
  return LeaseHoldClass::new_object(LeaseHoldValue(Ref::borrow(self), who, *term));
}

// These act for the pid alone, whichever claim of that pid took the lease; the hold's own versions
// below also carry the term.
bool release(OwnerLease& lease, std::optional<uint32_t> pid) { return lease.release(pid_claimant(pid)); }
bool beat(OwnerLease& lease, std::optional<uint32_t> pid) { return lease.beat(pid_claimant(pid)); }
bool held_by_me(OwnerLease& lease, std::optional<uint32_t> pid) { return lease.held_by(lease_pid(pid)); }

// Shared by the lease's read and the hold's read, which differ only in the claimant. None means
// the claimant does not own the lease, so an owner that stored an empty token gets b"" and can
// tell the two apart.
PyObject* read_as(OwnerLease& lease, const Claimant& who) {
  std::optional<LeaseValue> got;
  {
    // The inner block ends the gate before any Python object is made, since making one needs the
    // interpreter. The token is copied into got for the same reason.
    InterpreterGate gate;
    got = lease_value_or_raise(lease.read(who, &gate), ctx::kReading);
  }
  if (!got) return Py_NewRef(Py_None);
  // Only the first length bytes are the token; the array may have room for more.
  return bytes_object(got->bytes.data(), got->length);
}

// Does not check the size, so a caller must pass the value through refuse_value first, as both
// callers do. False means the claimant does not own the lease; a failure of the lease itself
// raises.
bool write_as(OwnerLease& lease, const Claimant& who, Bytes value) {
  InterpreterGate gate;
  return lease_value_or_raise(lease.write(who, {value.data, value.size}, &gate), ctx::kWriting);
}

PyObject* read(OwnerLease& lease, std::optional<uint32_t> pid) { return read_as(lease, pid_claimant(pid)); }

// The size is looked at before the pid, so when both are bad the error is about the value.
bool write(OwnerLease& lease, Bytes value, std::optional<uint32_t> pid) {
  raise_refusal(OwnerLease::refuse_value(value.size));
  return write_as(lease, pid_claimant(pid), value);
}

uint64_t tick_epoch(OwnerLease& lease) { return lease.tick(); }

// An owner of 0 stands for nobody and becomes None, so Python code never sees 0 as a process id.
std::optional<uint32_t> owner(OwnerLease& lease) {
  const uint32_t o = lease.owner();
  if (o == 0) return std::nullopt;
  return o;
}
uint64_t term(OwnerLease& lease) { return lease.term(); }

// Passing true waits for the disk, which can take long, so other Python threads run meanwhile.
void flush(OwnerLease& lease) {
  lease_value_or_raise(without_interpreter([&] { return lease.flush(true); }), ctx::kFlushing);
}
// Passing false only starts the writing, so the interpreter is kept. A return without an error
// does not mean that the bytes have reached the disk.
void flush_async(OwnerLease& lease) { lease_value_or_raise(lease.flush(false), ctx::kFlushing); }

uint64_t max_value_bytes() { return OwnerLease::kMaxValueBytes; }

std::string describe_lease(OwnerLease& lease) {
  // Owner and term come out of one word read once, so they belong to the same claim. With separate
  // calls to owner() and term(), a lease passing from pid 100 at term 4 to pid 200 at term 5 could
  // be shown as pid 100 with term 5.
  const uint64_t word = lease.owner_term();
  if (leases::owner_of(word) == 0) return "<quenzal.OwnerLease unheld>";
  return "<quenzal.OwnerLease held by " + std::to_string(leases::owner_of(word)) +
         " term=" + std::to_string(leases::term_of(word)) + ">";
}

// ================================================================ LeaseHold

// A copy of the hold in another process (a forked child) acts on nothing:
// it answers as a hold whose claim was taken over.
bool hold_beat(LeaseHoldValue& h) { return h.taken.here() && h.owner_lease().beat(h.claimant()); }
PyObject* hold_read(LeaseHoldValue& h) {
  if (!h.taken.here()) return Py_NewRef(Py_None);
  return read_as(h.owner_lease(), h.claimant());
}
bool hold_write(LeaseHoldValue& h, Bytes value) {
  // Comes before the check of the process, so a value that is too long raises even in a forked
  // child, where a value of allowed size answers False.
  raise_refusal(OwnerLease::refuse_value(value.size));
  return h.taken.here() && write_as(h.owner_lease(), h.claimant(), value);
}
// give_back changes the hold's released flag, which is why the table binds this method and
// __exit__ with Borrow::Exclusive.
void hold_release(LeaseHoldValue& h) { h.give_back(); }
// The exception details are ignored: the lease is given back the same way whether the block ended
// normally or by an exception. After an earlier release() this does nothing more.
bool hold_exit(LeaseHoldValue& h, VarArgs) {
  h.give_back();
  return false;
}
bool hold_held(LeaseHoldValue& h) { return h.held(); }
// A forked child's copy prints as released even while the parent still holds the lease, since held
// is false there.
std::string describe_hold(LeaseHoldValue& h) {
  return "<quenzal.LeaseHold pid=" + std::to_string(h.pid) + (h.held() ? " held>" : " released>");
}

// ================================================================ LeaderElection

uint32_t election_pid(std::optional<uint32_t> pid) {
  const uint32_t who = pid.value_or(own_pid());
  raise_refusal(LeaderElection::refuse_pid(who));
  return who;
}

// Failures go through value_or_os_error, with no separate ValueError case as lease_error has for a
// file of another shape.
LeaderElection make_election(FilePath path) {
  return value_or_os_error(without_interpreter([&] { return LeaderElection::create_or_attach(path.utf8); }),
                           kOpeningTheElection);
}

PyObject* open_election(FilePath path) {
  return LeaderElectionClass::new_object(value_or_os_error(
      without_interpreter([&] { return LeaderElection::open(path.utf8); }), kAttachingToTheElection));
}

// The order of pid and grace is the reverse of try_acquire: try_claim(5) claims for process 5,
// while try_acquire(5) claims for this process with a grace of 5. The defaults differ too, and
// stand in the signature strings of the tables. With a grace of 3 and a last beat at epoch 10, a
// higher pid is still refused at epoch 13 and can take the role at 14, by the docstring's rule.
bool try_claim(LeaderElection& e, std::optional<uint32_t> pid, uint64_t grace_epochs) {
  return e.try_claim(election_pid(pid), grace_epochs).has_value();
}
bool election_beat(LeaderElection& e, std::optional<uint32_t> pid) { return e.beat(election_pid(pid)); }
bool step_down(LeaderElection& e, std::optional<uint32_t> pid) { return e.step_down(election_pid(pid)); }
bool am_i_leader(LeaderElection& e, std::optional<uint32_t> pid) { return e.is_leader(election_pid(pid)); }
uint64_t election_tick(LeaderElection& e) { return e.tick(); }
// As with a lease's owner, 0 stands for nobody and becomes None.
std::optional<uint32_t> leader(LeaderElection& e) {
  const uint32_t l = e.leader();
  if (l == 0) return std::nullopt;
  return l;
}
uint64_t election_term(LeaderElection& e) { return e.term(); }
uint64_t global_epoch(LeaderElection& e) { return e.global_epoch(); }

std::string describe_election(LeaderElection& e) {
  // One read of the joined word, so the leader and the term printed belong together even if the
  // role changes hands meanwhile.
  const uint64_t word = e.owner_term();
  if (leases::owner_of(word) == 0) return "<quenzal.LeaderElection no leader>";
  return "<quenzal.LeaderElection leader=" + std::to_string(leases::owner_of(word)) +
         " term=" + std::to_string(leases::term_of(word)) + ">";
}

}  // namespace

// ================================================================ values

void LeaseHoldValue::give_back() noexcept {
  // Reached from release(), __exit__ and the destructor, often more than once for the same hold,
  // so only the first call goes on. An empty reference leaves no lease to give back.
  if (released || !lease) return;
  // Set before the process check, so a forked child's copy is spent as well. The answer of the
  // release below is dropped: it goes by this hold's claimant, and when another claim has taken
  // the lease since, there is nothing left to give back.
  released = true;
  // A forked child's copy: the lease stays with the process that took it.
  if (!taken.here()) return;
  (void)owner_lease().release(claimant());
}

// Covers a hold dropped without release() or a `with` block, and one whose Python object could not
// be made in hold. After an earlier give_back it does nothing.
LeaseHoldValue::~LeaseHoldValue() { give_back(); }

// ================================================================ tables

ClassRecord OwnerLeaseClass::record = OwnerLeaseClass::declare({
    .constructor = constructor<OwnerLeaseClass,
        "OwnerLease(path, value=None)\n--\n\n"
        "One owner at a time, by process id, for a token of at most 44 bytes in a\n"
        "file shared by every process that names the same path. A lower pid takes\n"
        "the lease at once; a higher one only from an owner whose last beat is more\n"
        "than a grace of epochs behind the lease's epoch counter (stepped by\n"
        "tick_epoch), or whose process has died. The lease is made with `value` if no\n"
        "process has made it. The token is readable and writable by its owner only.",
        &make_lease>(),
    .methods = {
        method<OwnerLeaseClass, "try_acquire($self, grace_epochs=0, pid=None)\n--\n\n"
                                "One claim for `pid` (None: this process): True when it owns the lease\n"
                                "now. A claim it holds already changes nothing.", &try_acquire>(),
        method<OwnerLeaseClass, "hold($self, grace_epochs=0, pid=None)\n--\n\n"
                                "One claim that answers a LeaseHold, or raises Contended. The hold gives\n"
                                "the lease back at the end of its `with` block.", &hold>(),
        method<OwnerLeaseClass, "release($self, pid=None)\n--\n\n"
                                "Gives the lease back: True when `pid` owned it.", &release>(),
        method<OwnerLeaseClass, "beat($self, pid=None)\n--\n\n"
                                "Stamps the owner's last beat with the epoch counter; False once `pid`\n"
                                "no longer owns the lease.", &beat>(),
        method<OwnerLeaseClass, "read($self, pid=None)\n--\n\n"
                                "The token while `pid` owns the lease, else None.", &read>(),
        method<OwnerLeaseClass, "write($self, value, pid=None)\n--\n\n"
                                "Replaces the token while `pid` owns the lease: False otherwise. Readers\n"
                                "see whole tokens only.", &write>(),
        method<OwnerLeaseClass, "held_by_me($self, pid=None)\n--\n\n"
                                "Whether `pid` owns the lease now; claims nothing.", &held_by_me>(),
        method<OwnerLeaseClass, "tick_epoch($self)\n--\n\n"
                                "Steps the epoch counter and answers the new value.", &tick_epoch>(),
        method<OwnerLeaseClass, "flush($self)\n--\n\n"
                                "Writes the lease's bytes to the disk and waits for it.", &flush>(),
        method<OwnerLeaseClass, "flush_async($self)\n--\n\n"
                                "Starts writing the lease's bytes to the disk.", &flush_async>(),
        static_method<OwnerLeaseClass, "open(path)\n--\n\n"
                                       "Attaches to an existing lease.", &open_lease>(),
        static_method<OwnerLeaseClass, "reset(path, value=None)\n--\n\n"
                                       "Rewrites the lease at `path` to no owner and `value`, whoever believes\n"
                                       "they hold it, and answers a lease on it: for a lease known to be wedged.\n"
                                       "Holds taken before the reset stay given up. Claims, reads and writes that\n"
                                       "come while it runs wait for it; one reset runs at a time, and one killed\n"
                                       "part way is finished by the next caller that meets it. A file at `path`\n"
                                       "that is not a lease (another structure's, or none's) is refused\n"
                                       "(ValueError) and left as it is.", &reset_lease>(),
        observe_method<OwnerLeaseClass>(),
    },
    .attributes = {
        getter<OwnerLeaseClass, "owner", &owner>("The owner's process id, or None when nobody owns the lease."),
        getter<OwnerLeaseClass, "term", &term>("How many claims have taken the lease (and resets passed it)."),
    },
    .slots = {repr<OwnerLeaseClass, &describe_lease>()},
    .class_attributes = {class_attribute<"max_value_bytes", &max_value_bytes>()},
});

// No constructor is declared, because a hold needs the term of a claim that was won;
// OwnerLease.hold makes the object once it has one.
ClassRecord LeaseHoldClass::record = LeaseHoldClass::declare({
    .doc = "An OwnerLease held for a block, answered by OwnerLease.hold. Bound to the\n"
           "thread that took it. Its beat, read and write act only while the claim that\n"
           "made it still owns the lease. Leaving its `with` block, release(), or\n"
           "dropping it gives the lease back, unless another claim has taken it since.\n"
           "A copy in a forked child holds nothing and gives nothing back.",
    .methods = {
        method<LeaseHoldClass, "beat($self)\n--\n\n"
                               "Stamps the last beat; False once the hold's claim no longer owns the\n"
                               "lease.", &hold_beat>(),
        method<LeaseHoldClass, "read($self)\n--\n\n"
                               "The token while the hold's claim owns the lease, else None.", &hold_read>(),
        method<LeaseHoldClass, "write($self, value)\n--\n\n"
                               "Replaces the token while the hold's claim owns the lease; False\n"
                               "otherwise.", &hold_write>(),
        method<LeaseHoldClass, "release($self)\n--\n\n"
                               "Gives the lease back now; a second call does nothing.", &hold_release,
               Borrow::Exclusive>(),
        enter<LeaseHoldClass>(),
        method<LeaseHoldClass, "__exit__($self, *_args)\n--\n\n"
                               "Gives the lease back and answers False, so an exception goes on.", &hold_exit,
               Borrow::Exclusive>(),
    },
    .attributes = {getter<LeaseHoldClass, "held", &hold_held>(
        "True until the hold is given back; False in a forked child's copy.")},
    .slots = {repr<LeaseHoldClass, &describe_hold>()},
});

// Leading has no counterpart to LeaseHold here: a won claim lasts until step_down or until another
// claim takes the role, so the caller has to beat and step down itself.
ClassRecord LeaderElectionClass::record = LeaderElectionClass::declare({
    .constructor = constructor<LeaderElectionClass,
        "LeaderElection(path)\n--\n\n"
        "One leader at a time, by process id, in a file shared by every process\n"
        "that names the same path. A lower pid takes the role at once; a higher one\n"
        "only from a leader whose last beat is more than a grace of epochs behind\n"
        "the global epoch (stepped by tick_epoch), or whose process has died.",
        &make_election>(),
    .methods = {
        method<LeaderElectionClass, "try_claim($self, pid=None, grace_epochs=3)\n--\n\n"
                                    "One claim for `pid` (None: this process): True when it leads now and\n"
                                    "must keep beating.", &try_claim>(),
        method<LeaderElectionClass, "beat($self, pid=None)\n--\n\n"
                                    "Stamps the leader's last beat; False when `pid` no longer leads.",
               &election_beat>(),
        method<LeaderElectionClass, "step_down($self, pid=None)\n--\n\n"
                                    "Gives the role up: True when `pid` led.", &step_down>(),
        method<LeaderElectionClass, "am_i_leader($self, pid=None)\n--\n\n"
                                    "Whether `pid` leads now; claims nothing.", &am_i_leader>(),
        method<LeaderElectionClass, "tick_epoch($self)\n--\n\n"
                                    "Steps the global epoch and answers the new value.", &election_tick>(),
        static_method<LeaderElectionClass, "open(path)\n--\n\n"
                                           "Attaches to an existing election.", &open_election>(),
        observe_method<LeaderElectionClass>(),
    },
    .attributes = {
        getter<LeaderElectionClass, "leader", &leader>("The leader's process id, or None."),
        getter<LeaderElectionClass, "term", &election_term>("How many claims have taken the role."),
        getter<LeaderElectionClass, "global_epoch", &global_epoch>("The global epoch now."),
    },
    .slots = {repr<LeaderElectionClass, &describe_election>()},
});

}  // namespace qz::py
