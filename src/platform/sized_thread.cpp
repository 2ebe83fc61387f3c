#include "platform/sized_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace qz::platform {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool SizedThread::start(size_t stack_bytes, std::function<void()> body) {
  static_assert(sizeof(pthread_t) == sizeof(handle_));
  if (started_) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t t{};
  ok = ok && pthread_create(&t, &attr, trampoline, owned.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  (void)owned.release();  // the thread owns it now
  handle_ = static_cast<unsigned long>(t);
  owner_ = ::getpid();
  started_ = true;
  return true;
}

void SizedThread::join() noexcept {
  if (!started_) return;
  started_ = false;
  if (owner_ != ::getpid()) return;
  (void)pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

SizedThread::~SizedThread() { join(); }

}  // namespace qz::platform
