/*
 * Binds four Bloom filters to Python: two that live in files and are named by path, and two small
 * ones held in process memory. A Python call reaches a free function here through one of the
 * ClassRecord tables at the end, which pair the function's address with its docstring. The
 * file-backed functions turn an error result into an exception naming the step under way; the
 * small filters have no error path. Batch calls give visit_items a callback that gets the whole
 * run as views, and a list of answers is built after that callback has returned.
 */
#include "binding/families/bloom.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/item_run.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

// ================================================================ BloomFilter

constexpr ErrorContext kOpeningTheBloomFilter = opening(noun::kBloomFilter);
// Used by open, so that a failure to attach reads differently from a failure in the constructor,
// which may also create the filter.
constexpr ErrorContext kAttachingToTheBloomFilter = attaching(noun::kBloomFilter);

// Answers the filter by value, since the constructor entry in the table takes it from there.
// open_bloom is bound as a static method and has to wrap the filter in a Python object itself.
BloomFilter make_bloom(Text path, uint64_t n_bits, uint32_t n_hashes) {
  // A zero in either argument raises ValueError before the path is touched, so a bad call leaves
  // no file behind.
  if (n_bits == 0 || n_hashes == 0) throw value_error("n_bits and n_hashes must both be at least one");
  // The lambda runs with the interpreter released and so must touch no Python object. It works on
  // plain text and numbers, and its error becomes an exception after it has returned.
  auto f = without_interpreter([&] { return BloomFilter::create_or_attach(path.utf8, n_bits, n_hashes); });
  if (!f) throw to_os_error(kOpeningTheBloomFilter, f.error());
  return std::move(f).value();
}

// Makes no check of its own on n_bits and n_hashes: whatever BloomFilter::open refuses comes out
// in the attaching context, not as the constructor's ValueError.
PyObject* open_bloom(Text path, uint64_t n_bits, uint32_t n_hashes) {
  auto f = without_interpreter([&] { return BloomFilter::open(path.utf8, n_bits, n_hashes); });
  if (!f) throw to_os_error(kAttachingToTheBloomFilter, f.error());
  return BloomFilterClass::new_object(std::move(f).value());
}

std::tuple<uint64_t, uint32_t> bloom_suggest(uint64_t n_items, double p) {
  if (n_items == 0) throw value_error("n_items must be at least one");
  // Written as a negated range so that NaN is refused too: NaN fails both comparisons, while a
  // plain p <= 0 || p >= 1 would let it through. The ends 0.0 and 1.0 are refused as well.
  if (!(p > 0.0 && p < 1.0)) throw value_error("the false positive rate must lie between zero and one");
  auto [bits, hashes] = BloomFilter::suggest_config(n_items, p);
  return {bits, hashes};
}

void bloom_insert(BloomFilter& f, Bytes item) {
  auto done = f.insert(item.data, item.size);
  // The same context serves bloom_insert_many, so a failed insert reads alike whether one item was
  // given or a thousand.
  if (!done) throw to_os_error(ctx::kInserting, done.error());
}

// Bound both to the contains method and to the slot behind `in`, so the two cannot drift apart in
// answers or errors.
bool bloom_contains(BloomFilter& f, Bytes item) {
  auto found = f.contains(item.data, item.size);
  if (!found) throw to_os_error(ctx::kLookingUp, found.error());
  return found.value();
}

void bloom_insert_many(BloomFilter& f, Items items) {
  // visit_items passes back what the callback returns, so the filter's own result lands in done
  // and is raised below, once the visit is over.
  auto done = visit_items(items, false, "items", [&](const ItemView* views, size_t n) { return f.insert_many(views, n); });
  if (!done) throw to_os_error(ctx::kInserting, done.error());
}

PyObject* bloom_contains_many(BloomFilter& f, Items items) {
  std::unique_ptr<bool[]> found;  // turned into a list outside the sequence's lock
  size_t count = 0;
  auto done = visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    // The number of items is first known inside the callback, so the array is made there and its
    // length carried out through count. new bool[n] leaves the entries unset, and contains_many
    // has to write them.
    found.reset(new bool[n]);
    count = n;
    return f.contains_many(views, n, found.get());
  });
  // Raising comes before found is read, so no list is built from entries that a failed look-up
  // left unset.
  if (!done) throw to_os_error(ctx::kLookingUp, done.error());
  return bool_list(found.get(), count);
}

void bloom_clear(BloomFilter& f) { f.clear(); }
uint64_t bloom_n_bits(BloomFilter& f) { return f.n_bits(); }
uint32_t bloom_n_hashes(BloomFilter& f) { return f.n_hashes(); }
double bloom_rate(BloomFilter& f) { return f.false_positive_rate(); }

std::string describe_bloom(BloomFilter& f) {
  char rate[64];
  // Four decimals are kept: 0.01234 prints as 0.0123, and 0.00001 as 0.0000, so a zero shown here
  // does not prove the filter empty. snprintf cuts the text at the buffer's size and still ends it
  // with a null.
  std::snprintf(rate, sizeof rate, "%.4f", f.false_positive_rate());
  return "<quenzal.BloomFilter " + std::to_string(f.n_bits()) + " bits, " + std::to_string(f.n_hashes()) +
         " hashes, about " + rate + " false positive>";
}

// ================================================================ BlockedBloomFilter

constexpr ErrorContext kOpeningTheFilter = opening(noun::kBlockedBloomFilter);
constexpr ErrorContext kAttachingToTheFilter = attaching(noun::kBlockedBloomFilter);
// Keeps a failed reset, which sets out to discard data, apart from a failed open in the message
// the caller sees.
constexpr ErrorContext kResettingTheFilter = resetting(noun::kBlockedBloomFilter);

BlockedBloomFilter make_blocked(Text path, uint64_t bits, uint32_t hashes) {
  // raise_refusal throws when refuse_geometry objects to the numbers and returns otherwise. It
  // runs first, so a refused size never gets as far as making a file.
  raise_refusal(BlockedBloomFilter::refuse_geometry(bits, hashes));
  auto f = without_interpreter([&] { return BlockedBloomFilter::create_or_attach(path.utf8, bits, hashes); });
  if (!f) throw to_os_error(kOpeningTheFilter, f.error());
  return std::move(f).value();
}

// refuse_geometry is not asked here, because nothing is created: the size and hash count serve to
// be matched against the filter that exists, and a refusal is raised in the attaching context.
PyObject* open_blocked(Text path, uint64_t bits, uint32_t hashes) {
  auto f = without_interpreter([&] { return BlockedBloomFilter::open(path.utf8, bits, hashes); });
  if (!f) throw to_os_error(kAttachingToTheFilter, f.error());
  return BlockedBloomFilterClass::new_object(std::move(f).value());
}

PyObject* reset_blocked(Text path, uint64_t bits, uint32_t hashes) {
  // This check has to stay ahead of the reset, which empties what lies at the path: a bad size
  // must raise while the old contents are still there.
  raise_refusal(BlockedBloomFilter::refuse_geometry(bits, hashes));
  auto f = without_interpreter([&] { return BlockedBloomFilter::reset(path.utf8, bits, hashes); });
  if (!f) throw to_os_error(kResettingTheFilter, f.error());
  // The caller gets a new object on the remade filter. Objects already open on the path are not
  // touched by this function and keep the size they were opened with.
  return BlockedBloomFilterClass::new_object(std::move(f).value());
}

std::tuple<uint64_t, uint32_t> suggest_blocked(uint64_t items, double p) {
  auto s = BlockedBloomFilter::suggest(items, p);
  // An empty suggestion is reported as a bad rate. The item count is passed on as given, without
  // the zero check that bloom_suggest makes.
  if (!s) throw value_error("the false positive rate must be above zero and below one");
  return {s->first, s->second};
}

// A holder made before a reset to another size or hash count is refused:
// "{context}: LayoutMismatch".
void blocked_insert(BlockedBloomFilter& f, Bytes item) {
  // An insert can fail long after a good open, since another process may reset the file between
  // two calls. The result is therefore tested on each insert, not just when the filter is opened.
  if (auto done = f.insert(item.data, item.size); !done) throw to_os_error(ctx::kInserting, done.error());
}

bool blocked_contains(BlockedBloomFilter& f, Bytes item) {
  auto found = f.contains(item.data, item.size);
  // A refusal must not be read as False: that would tell the caller the item is certainly absent
  // when nothing was looked up.
  if (!found) throw to_os_error(ctx::kLookingUp, found.error());
  return found.value();
}

uint64_t blocked_insert_many(BlockedBloomFilter& f, Items items) {
  std::optional<BlockedBloomFilterError> refused;  // raised outside the sequence's lock
  const uint64_t given = visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    // The callback's return value is already taken by the count, so a refusal leaves through this
    // captured optional instead.
    if (auto done = f.insert_many(views, n); !done) refused = done.error();
    // Counts what was handed in, not what was new to the filter: three items of which two are
    // equal answer 3.
    return uint64_t{n};
  });
  // A refusal wins over the count, so the caller gets a number back only when insert_many reported
  // no error.
  if (refused) throw to_os_error(ctx::kInserting, *refused);
  return given;
}

PyObject* blocked_contains_many(BlockedBloomFilter& f, Items items) {
  std::unique_ptr<bool[]> found;  // turned into a list outside the sequence's lock
  size_t count = 0;
  std::optional<BlockedBloomFilterError> refused;
  visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    // reset frees any earlier array before count changes with it, so found and count describe the
    // same run.
    found.reset(new bool[n]);
    count = n;
    if (auto done = f.contains_many(views, n, found.get()); !done) refused = done.error();
  });
  // Has to come before bool_list: after a refused look-up the entries of found may not have been
  // written.
  if (refused) throw to_os_error(ctx::kLookingUp, *refused);
  return bool_list(found.get(), count);
}

void blocked_clear(BlockedBloomFilter& f) {
  // Clearing can be refused as an insert can. Raising keeps the caller from taking a filter for
  // empty when it is not.
  if (auto done = f.clear(); !done) throw to_os_error(ctx::kClearing, done.error());
}

void blocked_flush(BlockedBloomFilter& f) {
  // Writing back to the file can take a while, so other Python threads may run meanwhile. The
  // error is kept in done and raised only after the wait.
  auto done = without_interpreter([&] { return f.flush(); });
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}

uint64_t blocked_blocks(BlockedBloomFilter& f) { return f.blocks(); }
uint32_t blocked_hashes(BlockedBloomFilter& f) { return f.hashes(); }

// Shows the block count and not the `bits` given to the constructor, so the number printed is not
// the one to pass to open.
std::string describe_blocked(BlockedBloomFilter& f) {
  return "<quenzal.BlockedBloomFilter " + std::to_string(f.blocks()) + " blocks, " + std::to_string(f.hashes()) +
         " hashes>";
}

// ================================================================ TinyBloom and FineBloom

template <class Bits>
Bits make_small(const std::optional<KeyRun>& keys) {
  // Starts from a filter built with no arguments. Leaving `keys` out keeps it that way, and so
  // does an empty sequence, for which the loop below runs zero times.
  Bits bits;
  if (keys)
    for (const auto& key : keys->run.items) bits.insert(key.data, key.size);
  return bits;
}

// One body serves both small filters. It takes no lock of its own while it changes the bits, and
// the tables bind it with Borrow::Exclusive; a new method that changes the bits needs the same
// mark.
template <class Bits>
void small_insert(Bits& bits, Bytes key) {
  bits.insert(key.data, key.size);
}

// Reads without changing anything, so the tables bind it without Borrow::Exclusive. The `in` slot
// uses it as well.
template <class Bits>
bool small_contains(Bits& bits, Bytes key) {
  return bits.contains(key.data, key.size);
}

template <class Bits>
uint64_t small_insert_many(Bits& bits, Items keys) {
  return visit_items(keys, true, "keys", [&](const ItemView* views, size_t n) {
    // A key given twice is inserted twice. The second time sets bits that are already set, so the
    // filter is the same as after one insert, yet the answer counts both.
    for (size_t i = 0; i < n; ++i) bits.insert(views[i].data, views[i].size);
    return uint64_t{n};
  });
}

// Asks the same single look-up as contains, so entry i of the list is what contains(keys[i]) would
// have answered.
template <class Bits>
PyObject* small_contains_many(Bits& bits, Items keys) {
  std::unique_ptr<bool[]> found;
  size_t count = 0;
  visit_items(keys, true, "keys", [&](const ItemView* views, size_t n) {
    found.reset(new bool[n]);
    count = n;
    // A small filter's look-up gives a plain bool, so all n entries are written by the end of this
    // loop and nothing has to be tested before the list is built.
    for (size_t i = 0; i < n; ++i) found[i] = bits.contains(views[i].data, views[i].size);
  });
  return bool_list(found.get(), count);
}

// The word is the filter's whole state, which is what lets tiny_from_bits rebuild it.
uint64_t tiny_bits(bloom::TinyBloomBits& bits) { return bits.word(); }
uint64_t tiny_set_bits(bloom::TinyBloomBits& bits) { return bits.set_bits(); }
// The word is taken as it is, with no check here. TinyBloom.from_bits(f.bits) gives a separate
// filter that answers as f did at that moment: later inserts into one do not show in the other.
PyObject* tiny_from_bits(uint64_t word) { return TinyBloomClass::new_object(bloom::TinyBloomBits(word)); }
// Works from a number of keys and not from any filter's bits, so it is bound as a static method
// and gives an expectation, not a measurement.
double tiny_false_positive_rate(uint64_t keys) { return bloom::TinyBloomBits::false_positive_rate(keys); }
// Answers a new reference, or null with the Python error set if the int cannot be made. Being
// noexcept, it must report failure that way and not by throwing.
PyObject* tiny_capacity() noexcept { return PyLong_FromUnsignedLongLong(bloom::TinyBloomBits::kSuggestedCapacity); }
PyObject* fine_capacity() noexcept { return PyLong_FromUnsignedLongLong(bloom::FineBloomBits::kSuggestedCapacity); }

std::string describe_tiny(bloom::TinyBloomBits& bits) {
  // The number shown counts bits, not keys: two keys may share bits, so the key count cannot be
  // worked out from it.
  return "<quenzal.TinyBloom " + std::to_string(bits.set_bits()) + " of 64 bits set>";
}
// The filter is not read, so the text is the same for an empty FineBloom and a full one.
std::string describe_fine(bloom::FineBloomBits&) { return "<quenzal.FineBloom>"; }

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord BloomFilterClass::record = BloomFilterClass::declare({
    .constructor = constructor<BloomFilterClass,
        "BloomFilter(path, n_bits, n_hashes)\n--\n\n"
        "A Bloom filter that processes share by path: it answers \"definitely not\n"
        "there\" or \"probably there\", never the other way round. Inserts and\n"
        "look-ups from any threads and processes run side by side without a lock;\n"
        "nothing can be taken out. Its parameters live in `path`.bloom.bin and its\n"
        "bits in `path`.bits.bin, made if no process has, else attached to.\n"
        "Size it from what it means with suggest_config.",
        &make_bloom>(),
    .methods = {
        static_method<BloomFilterClass, "open(path, n_bits, n_hashes)\n--\n\n"
            "Attaches to a filter that already exists; raises OSError when it does not.\n"
            "`n_bits` and `n_hashes` must be the ones it was made with: together they\n"
            "decide which bits an item touches.", &open_bloom>(),
        static_method<BloomFilterClass, "suggest_config(n_items, false_positive_rate)\n--\n\n"
            "The (bits, hashes) that hold `n_items` at `false_positive_rate`, so a\n"
            "caller sizes the filter from what it means.", &bloom_suggest>(),
        method<BloomFilterClass, "insert($self, item)\n--\n\n"
            "Adds one item (bytes). Bits are only ever gained, so false_positive_rate\n"
            "climbs with every insert; clear is the only way back.", &bloom_insert>(),
        method<BloomFilterClass, "insert_many($self, items)\n--\n\n"
            "Adds a run of items in one crossing.", &bloom_insert_many>(),
        method<BloomFilterClass, "contains($self, item)\n--\n\n"
            "False for definitely absent, True for probably present (wrongly so at\n"
            "about false_positive_rate): the answer `in` gives.", &bloom_contains>(),
        method<BloomFilterClass, "contains_many($self, items)\n--\n\n"
            "One bool per item, in order, in one crossing.", &bloom_contains_many>(),
        method<BloomFilterClass, "clear($self)\n--\n\n"
            "Empties the filter, keeping its size and hash count, for every process\n"
            "mapping it.", &bloom_clear>(),
        observe_method<BloomFilterClass>(),
    },
    .attributes = {
        getter<BloomFilterClass, "n_bits", &bloom_n_bits>("The number of bits."),
        getter<BloomFilterClass, "n_hashes", &bloom_n_hashes>("The number of bits each item sets."),
        getter<BloomFilterClass, "false_positive_rate", &bloom_rate>(
            "The current estimate of the share of wrong yeses."),
    },
    .slots = {
        repr<BloomFilterClass, &describe_bloom>(),
        contains<BloomFilterClass, &bloom_contains>(),
    },
});

// Docstring and function address are template arguments, so both must be known at compile time.
// The text before the "--" line follows CPython's convention for a signature, so it has to change
// along with the function's parameters. The fields are designated initialisers, which C++20
// requires in the order the record declares them.
ClassRecord BlockedBloomFilterClass::record = BlockedBloomFilterClass::declare({
    .constructor = constructor<BlockedBloomFilterClass,
        "BlockedBloomFilter(path, bits, hashes)\n--\n\n"
        "A Bloom filter in one file whose bits for any one item lie in a single\n"
        "64-byte block: one cache line per insert or look-up. It may say yes about\n"
        "something never added, never no about something that was; nothing can be\n"
        "removed. Every process naming the same path shares it, without a lock.\n\n"
        "Makes the file if no process has, else attaches to it. `bits` sets the\n"
        "block count (ceil(bits / 512), at least 1); `hashes` is the number of bits\n"
        "each item sets. Both must be at least 1.",
        &make_blocked>(),
    .methods = {
        static_method<BlockedBloomFilterClass, "open(path, bits, hashes)\n--\n\n"
            "Attaches to a filter another holder made, with the size and hash count it\n"
            "was made with; never creates it.", &open_blocked>(),
        static_method<BlockedBloomFilterClass, "reset(path, bits, hashes)\n--\n\n"
            "Empties the filter at `path` and remakes it at this size, throwing away\n"
            "everything in it, and answers a filter on it. Every process mapping the\n"
            "file sees it emptied; the file never gets shorter. A holder opened at\n"
            "another size or hash count is refused (LayoutMismatch) on every call from\n"
            "then on. One reset runs at a time; one killed part way is finished by the\n"
            "next opener or reset that meets it. A file at `path` that is not a filter\n"
            "(another structure's, or none's) is refused (LayoutMismatch) and left as it\n"
            "is.", &reset_blocked>(),
        static_method<BlockedBloomFilterClass, "suggest(items, false_positive_rate)\n--\n\n"
            "The size and hash count, (bits, hashes), for holding `items` with no more\n"
            "than `false_positive_rate` of wrong yeses, to hand to the constructor.",
            &suggest_blocked>(),
        method<BlockedBloomFilterClass, "insert($self, item)\n--\n\n"
            "Adds one item (bytes).", &blocked_insert>(),
        method<BlockedBloomFilterClass, "insert_many($self, items)\n--\n\n"
            "Adds every item of a sequence in one call; answers how many were given.",
            &blocked_insert_many>(),
        method<BlockedBloomFilterClass, "contains($self, item)\n--\n\n"
            "`in` spelled out: False when the item was certainly never added, True when\n"
            "it probably was.", &blocked_contains>(),
        method<BlockedBloomFilterClass, "contains_many($self, items)\n--\n\n"
            "One bool per item of a sequence, in order.", &blocked_contains_many>(),
        method<BlockedBloomFilterClass, "clear($self)\n--\n\n"
            "Empties the filter for every process that maps it (word by word, not as\n"
            "one atomic step).", &blocked_clear>(),
        method<BlockedBloomFilterClass, "flush($self)\n--\n\n"
            "Asks the operating system to write the mapping back to its file and waits\n"
            "for it. Only surviving a machine that stops needs it: other processes see\n"
            "the bits without it.", &blocked_flush>(),
        enter<BlockedBloomFilterClass>(),
        exit_false<BlockedBloomFilterClass>(),
        observe_method<BlockedBloomFilterClass>(),
    },
    .attributes = {
        getter<BlockedBloomFilterClass, "blocks", &blocked_blocks>("The block count."),
        getter<BlockedBloomFilterClass, "hashes", &blocked_hashes>("The number of bits each item sets."),
    },
    .slots = {
        repr<BlockedBloomFilterClass, &describe_blocked>(),
        contains<BlockedBloomFilterClass, &blocked_contains>(),
    },
});

// The function templates are named here with TinyBloomBits filled in, which is what creates that
// version of them. The two inserting methods ask for Borrow::Exclusive; look-ups, getters and repr
// do not. from_bits and false_positive_rate need no object and so are static.
ClassRecord TinyBloomClass::record = TinyBloomClass::declare({
    .constructor = constructor<TinyBloomClass,
        "TinyBloom(keys=None)\n--\n\n"
        "A Bloom filter in one 64-bit word, four bits per key, in process memory:\n"
        "small enough to sit beside a value so a look-up can be turned away before\n"
        "the value is touched. False means the key was certainly never added; True\n"
        "that it may have been. The rate of wrong yeses climbs quickly past\n"
        "`suggested_capacity` keys (about 2% at eight). `keys`: a sequence of bytes\n"
        "or bytearray to start with.",
        &make_small<bloom::TinyBloomBits>>(),
    .methods = {
        method<TinyBloomClass, "insert($self, key)\n--\n\nAdds one key (bytes).",
               &small_insert<bloom::TinyBloomBits>, Borrow::Exclusive>(),
        method<TinyBloomClass, "insert_many($self, keys)\n--\n\n"
               "Adds every key of a sequence; answers how many were handed in.",
               &small_insert_many<bloom::TinyBloomBits>, Borrow::Exclusive>(),
        method<TinyBloomClass, "contains($self, key)\n--\n\n`in` spelled out.",
               &small_contains<bloom::TinyBloomBits>>(),
        method<TinyBloomClass, "contains_many($self, keys)\n--\n\nOne bool per key, in order.",
               &small_contains_many<bloom::TinyBloomBits>>(),
        static_method<TinyBloomClass, "from_bits(bits)\n--\n\n"
            "A filter rebuilt from the word `bits` answered: how a tiny filter travels\n"
            "through anything that carries an integer.", &tiny_from_bits>(),
        static_method<TinyBloomClass, "false_positive_rate(keys)\n--\n\n"
            "The expected share of wrong yeses once `keys` keys are in.",
            &tiny_false_positive_rate>(),
    },
    .attributes = {
        getter<TinyBloomClass, "bits", &tiny_bits>("The filter word, as an int."),
        getter<TinyBloomClass, "set_bits", &tiny_set_bits>("How many of the 64 bits are set."),
    },
    .slots = {
        repr<TinyBloomClass, &describe_tiny>(),
        contains<TinyBloomClass, &small_contains<bloom::TinyBloomBits>>(),
    },
    .class_attributes = {class_attribute<"suggested_capacity", &tiny_capacity>()},
});

// Binds the same templates as TinyBloom, filled in with FineBloomBits, so a change to one of those
// bodies reaches both classes. There is no counterpart to bits or from_bits here: the state is
// wider than the one integer they carry.
ClassRecord FineBloomClass::record = FineBloomClass::declare({
    .constructor = constructor<FineBloomClass,
        "FineBloom(keys=None)\n--\n\n"
        "A Bloom filter in four 64-bit words (256 bits), eight bits per key, in\n"
        "process memory. False means the key was certainly never added; True that\n"
        "it may have been. The rate of wrong yeses climbs quickly past\n"
        "`suggested_capacity` keys. `keys`: a sequence of bytes or bytearray to\n"
        "start with.",
        &make_small<bloom::FineBloomBits>>(),
    .methods = {
        method<FineBloomClass, "insert($self, key)\n--\n\nAdds one key (bytes).",
               &small_insert<bloom::FineBloomBits>, Borrow::Exclusive>(),
        method<FineBloomClass, "insert_many($self, keys)\n--\n\n"
               "Adds every key of a sequence; answers how many were handed in.",
               &small_insert_many<bloom::FineBloomBits>, Borrow::Exclusive>(),
        method<FineBloomClass, "contains($self, key)\n--\n\n`in` spelled out.",
               &small_contains<bloom::FineBloomBits>>(),
        method<FineBloomClass, "contains_many($self, keys)\n--\n\nOne bool per key, in order.",
               &small_contains_many<bloom::FineBloomBits>>(),
    },
    .slots = {
        repr<FineBloomClass, &describe_fine>(),
        contains<FineBloomClass, &small_contains<bloom::FineBloomBits>>(),
    },
    .class_attributes = {class_attribute<"suggested_capacity", &fine_capacity>()},
});

}  // namespace qz::py
