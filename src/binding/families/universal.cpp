/*
 * Exposes a shared set of 64-bit integers to Python: plain functions over a Universal, bound to
 * method, attribute and slot names by the class table at the end. The constructor, open and reset
 * refuse bad arguments first, then do the file work with the interpreter released. Operations on
 * an open set hand it an InterpreterGate, through which it can let the interpreter go while it
 * waits; a failure is thrown only once the gate is retaken. The strategy, migrations and
 * generation are decoded from the set's state word on each read, with no gate.
 */
#include "binding/families/universal.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "binding/contexts.h"
#include "binding/convert.h"
#include "binding/families/item_run.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

using Kind = universal::Kind;

constexpr ErrorContext kOpeningTheSet = opening(noun::kUniversal);
constexpr ErrorContext kAttachingToTheSet = attaching(noun::kUniversal);
constexpr ErrorContext kResettingTheSet = resetting(noun::kUniversal);

// The road may wait on another process's marker or claim: the interpreter
// is free meanwhile (as in every wait below, through the gate).
template <class Make>
PyObject* made_set(const ErrorContext& context, Make&& make) {
  // The callable answers a result instead of throwing, and by the time that result is looked at
  // the interpreter is held again, so both the error conversion and the new object are made under
  // it. The set is moved into the object, not copied.
  auto set = without_interpreter(make);
  if (!set) throw to_os_error(context, set.error());
  return UniversalClass::new_object(std::move(set).value());
}

// Returns the set by value for the constructor entry to wrap, where open_set and reset_set build
// their Python object themselves. Both arguments are checked before the file work starts; when
// both are bad, the capacity's refusal is the one raised.
Universal make_set(Text path, uint64_t capacity) {
  raise_refusal(universal::refuse_capacity(capacity));
  raise_refusal(universal::refuse_path(path.utf8));
  // p has its own copy of the path's bytes and outlives the lambda, which captures it by
  // reference.
  const std::string p(path.utf8);
  auto set = without_interpreter([&] { return Universal::create_or_attach(p, capacity); });
  if (!set) throw to_os_error(kOpeningTheSet, set.error());
  return std::move(set).value();
}

// Makes the same checks as make_set but calls attach in place of create_or_attach, and a failure
// is reported as one of attaching, not of opening.
PyObject* open_set(Text path, uint64_t capacity) {
  raise_refusal(universal::refuse_capacity(capacity));
  raise_refusal(universal::refuse_path(path.utf8));
  const std::string p(path.utf8);
  return made_set(kAttachingToTheSet, [&] { return Universal::attach(p, capacity); });
}

PyObject* reset_set(Text path, uint64_t capacity) {
  // The capacity goes through reset's own check, not the one that make_set and open_set share.
  raise_refusal(universal::refuse_reset_capacity(capacity));
  raise_refusal(universal::refuse_path(path.utf8));
  const std::string p(path.utf8);
  return made_set(kResettingTheSet, [&] { return Universal::reset(p, capacity); });
}

// Inserts one value through the caller's gate. Success leaves the gate as the set left it, so a
// loop can go on to its next value without asking for the interpreter back.
void put(Universal& s, uint64_t value, InterpreterGate& gate) {
  auto done = s.insert(value, &gate);
  if (!done) {
    // The set may have let the interpreter go through the gate, and it must be held again before
    // the error is turned into a Python exception.
    gate.retake();
    throw to_os_error(ctx::kInserting, done.error());
  }
}

// Follows the same rule as put: only a failure retakes the gate, because the answer is a plain
// bool that needs no interpreter.
bool look(Universal& s, uint64_t value, InterpreterGate& gate) {
  auto found = s.contains(value, &gate);
  if (!found) {
    gate.retake();
    throw to_os_error(ctx::kLookingUp, found.error());
  }
  return *found;
}

void set_insert(Universal& s, uint64_t value) {
  InterpreterGate gate;
  put(s, value, gate);
}

// One gate spans the whole batch. A failure throws out of the loop, so a count is answered only
// when the loop ran to its end. It counts the values given, repeats included: [5, 5, 9] answers 3.
uint64_t set_insert_many(Universal& s, U64List values) {
  InterpreterGate gate;
  for (uint64_t v : values) put(s, v, gate);
  return values.size();
}

bool set_contains(Universal& s, uint64_t value) {
  InterpreterGate gate;
  return look(s, value, gate);
}

PyObject* set_contains_many(Universal& s, U64List values) {
  // A plain array because bool_list takes a pointer to bools, which std::vector<bool> with its
  // packed bits cannot give. The elements start unset; the loop writes each one before bool_list
  // reads it, and a failing look throws past that read. The unique_ptr frees the array on that
  // path too.
  std::unique_ptr<bool[]> found(new bool[values.size()]);
  {
    // The block ends the gate's life before bool_list builds Python objects.
    InterpreterGate gate;
    for (size_t i = 0; i < values.size(); ++i) found[i] = look(s, values[i], gate);
  }
  return bool_list(found.get(), values.size());
}

std::vector<uint64_t> set_snapshot(Universal& s) {
  InterpreterGate gate;
  auto values = s.snapshot(&gate);
  // Retaken whatever the outcome, so both the throw and the return below run with the interpreter
  // held.
  gate.retake();
  if (!values) throw to_os_error(ctx::kReading, values.error());
  return std::move(values).value();
}

void set_clear(Universal& s) {
  InterpreterGate gate;
  auto done = s.clear(&gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kClearing, done.error());
}

// Asking for the length is itself a gated call that can fail, so Python's len() on a set can
// raise.
uint64_t set_len(Universal& s) {
  InterpreterGate gate;
  auto n = s.len(&gate);
  gate.retake();
  if (!n) throw to_os_error(ctx::kReading, n.error());
  return *n;
}

// The strategy byte as text; a damaged byte is a fault of the file.
std::string strategy_name(const Universal& s) {
  // The state word is fetched once per call, so the byte that is checked is also the byte that is
  // named, even if another process moves the set meanwhile.
  const uint8_t strategy = universal::decode(s.state_word()).strategy;
  if (strategy > 1) fault("invalid strategy byte in state header");
  return strategy == 0 ? "list" : "map";
}

std::string set_strategy(Universal& s) { return strategy_name(s); }
// This getter and the generation one each fetch the state word anew, so values read one after the
// other may lie on either side of a move.
uint64_t set_migrations(Universal& s) { return universal::decode(s.state_word()).number.version; }
uint64_t set_generation(Universal& s) { return universal::decode(s.state_word()).number.generation; }
// The pair comes from two separate reads, so an operation that falls between them may show in one
// count and not in the other.
std::tuple<uint64_t, uint64_t> set_op_counts(Universal& s) { return {s.inserts(), s.lookups()}; }

void set_migrate_to(Universal& s, Text strategy) {
  // Unset until a name matches; the last branch throws, so the code below never sees it without a
  // value. The match is exact: "List" raises, only "list" and "map" pass.
  Kind target;
  if (strategy.utf8 == "list") {
    target = Kind::List;
  } else if (strategy.utf8 == "map") {
    target = Kind::Map;
  } else {
    throw value_error("unknown strategy " + std::string(strategy.utf8) + ", expected list or map");
  }
  // The refusal depends on the target and the capacity together, and comes before the gate is
  // made, so a refused move has not begun.
  raise_refusal(universal::refuse_move(target, s.capacity()));
  InterpreterGate gate;
  auto done = s.migrate_to(target, &gate);
  gate.retake();
  if (!done) throw to_os_error(ctx::kMigrating, done.error());
}

// Goes through strategy_name, so a strategy byte above 1 ends in fault() here too and is not
// printed as a form.
std::string describe_set(Universal& s) { return "<quenzal.Universal stored as a " + strategy_name(s) + ">"; }

}  // namespace

// ---------------------------------------------------------------- table

ClassRecord UniversalClass::record = UniversalClass::declare({
    .constructor = constructor<UniversalClass,
        "Universal(path, capacity)\n--\n\n"
        "A set of unsigned 64-bit integers in files that every process naming `path`\n"
        "shares, holding at most `capacity` values (1 to 2**32 - 1). A small set is a\n"
        "plain list, quickest to walk when there is little to walk; a larger one is\n"
        "better served by a map. `strategy` says which form is in use. The set never\n"
        "moves by itself: `migrate_to` moves it by hand, while other threads and\n"
        "processes go on inserting, and every holder follows.",
        &make_set>(),
    .methods = {
        static_method<UniversalClass, "open(path, capacity)\n--\n\n"
            "Attaches to a set another process made, with the capacity it was made with;\n"
            "never creates a file.", &open_set>(),
        static_method<UniversalClass, "reset(path, capacity)\n--\n\n"
            "Empties the set at `path` (making it when absent): an empty list form that\n"
            "every holder moves to. `migrations` and `generation` go on counting; the\n"
            "operation counts start again at 0. A file at the set's state file name\n"
            "that is not one (another structure's, or none's) is refused\n"
            "(LayoutMismatch) and left as it is.", &reset_set>(),
        method<UniversalClass, "insert($self, value)\n--\n\n"
            "Adds `value`. A value already there is no error; the list form stores it\n"
            "again.", &set_insert>(),
        method<UniversalClass, "insert_many($self, values)\n--\n\n"
            "Inserts the values in order and answers how many were given; the first\n"
            "failure raises, the values before it staying inserted.", &set_insert_many>(),
        method<UniversalClass, "contains($self, value)\n--\n\nWhether `value` is in the set.",
            &set_contains>(),
        method<UniversalClass, "contains_many($self, values)\n--\n\n"
            "One bool per value, in order.", &set_contains_many>(),
        method<UniversalClass, "snapshot($self)\n--\n\n"
            "The values: the list form's in order with repeats, the map form's in slot\n"
            "order.", &set_snapshot>(),
        method<UniversalClass, "clear($self)\n--\n\n"
            "Takes every value out; the form and `migrations` stay.", &set_clear>(),
        method<UniversalClass, "migrate_to($self, strategy)\n--\n\n"
            "Moves the set to the form \"list\" or \"map\" (the map form needs a capacity\n"
            "of at least 2); nothing happens when it is in that form already. Inserts and\n"
            "clears of every holder wait for the move's last step; none is lost or undone,\n"
            "whenever a mover dies.",
            &set_migrate_to>(),
        observe_method<UniversalClass>(),
        enter<UniversalClass>(),
        exit_false<UniversalClass>(),
    },
    .attributes = {
        getter<UniversalClass, "strategy", &set_strategy>("The form in use: \"list\" or \"map\"."),
        getter<UniversalClass, "migrations", &set_migrations>(
            "Moves within the current generation: one more with each, back to 0 when the\n"
            "generation steps."),
        getter<UniversalClass, "generation", &set_generation>(
            "The generation of the backing in use; with `migrations` it tells whether the\n"
            "set moved since a holder last looked."),
        getter<UniversalClass, "op_counts", &set_op_counts>(
            "(inserts, lookups) made so far, every process together."),
    },
    .slots = {
        repr<UniversalClass, &describe_set>(),
        length<UniversalClass, &set_len>(),
        contains<UniversalClass, &set_contains>(),
    },
});

}  // namespace qz::py
