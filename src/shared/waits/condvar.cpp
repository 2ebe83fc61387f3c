#include "shared/waits/condvar.h"

#include "shared/waits/rwlock.h"
#include "shared/services/anchored_path.h"
#include "shared/waits/side_files.h"

namespace qz {

namespace {

using GenerationKind = CounterFileKind<kCondvarTag, CondvarError>;

CondvarError from_waker(const WakerError& e) {
  switch (e.code) {
    case WakerError::Code::Full: return CondvarError(CondvarError::WakerFull);
    case WakerError::Code::Timeout: return CondvarError(CondvarError::Timeout);
    case WakerError::Code::LayoutMismatch: return CondvarError(CondvarError::LayoutMismatch);
    case WakerError::Code::IoError: break;
  }
  return CondvarError::io(e.kind);
}

}  // namespace

// The table first: a path whose table is another kind's is refused before
// this constructor makes anything.
Result<Condvar, CondvarError> Condvar::create_or_attach(std::string_view given, uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  const std::string base(path);
  MadeFiles made;
  auto waker = user_table(made, path, WakerUser::Condvar, wait_bound_ns);
  if (!waker) return err(from_waker(waker.error()));
  auto gen = made.at(base + ".gen.bin",
                     [&] { return qz::create_or_attach(base + ".gen.bin", GenerationKind{}, wait_bound_ns); });
  if (!gen) return err(std::move(gen).error());
  made.keep();
  return Condvar(std::move(waker).value(), std::move(gen).value());
}

Result<Condvar, CondvarError> Condvar::open(std::string_view given) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  const std::string base(path);
  auto waker = existing_user_table(path, WakerUser::Condvar);
  if (!waker) return err(from_waker(waker.error()));
  auto gen = qz::attach_only(base + ".gen.bin", GenerationKind{});
  if (!gen) return err(std::move(gen).error());
  return Condvar(std::move(waker).value(), std::move(gen).value());
}

uint64_t Condvar::generation() const noexcept {
  return shared_word(generation_word()).load(std::memory_order_acquire);
}

uint64_t Condvar::notify_one() noexcept {
  const uint64_t g = shared_word(generation_word()).fetch_add(1, std::memory_order_release);
  return waker_.wake_one_up_to(g + 1) ? 1 : 0;
}

uint64_t Condvar::notify_all() noexcept {
  // The step is the last shared access before the wake's scan: its
  // read-modify-write serves as the wake's barrier.
  const uint64_t g = shared_word(generation_word()).fetch_add(1, std::memory_order_seq_cst);
  return waker_.wake_up_to_after_rmw(g + 1);
}

}  // namespace qz
