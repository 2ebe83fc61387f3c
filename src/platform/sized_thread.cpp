/*
 * Runs a function on a pthread with a chosen stack size. The body moves to the heap and passes to
 * the new thread, which destroys it after running; the stored process id makes later calls ignore
 * a thread left behind by a fork.
 */
#include "platform/sized_thread.h"

#include "platform/platform.h"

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
  error_ = pthread_attr_init(&attr);
  if (error_ != 0) return false;
  error_ = pthread_attr_setstacksize(&attr, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t t{};
  // Until creation succeeds, owned keeps the body, so a refused start frees it.
  if (error_ == 0) error_ = pthread_create(&t, &attr, trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (error_ != 0) return false;
  (void)owned.release();  // the thread owns it now
  handle_ = static_cast<unsigned long>(t);
  owner_ = ::getpid();
  started_ = true;
  return true;
}

void SizedThread::join() noexcept {
  if (!started_) return;
  // Cleared before the process check, so a forked child forgets the thread too.
  started_ = false;
  if (owner_ != ::getpid()) return;
  (void)pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void SizedThread::set_name(const std::string& name) noexcept {
  if (started_ && owner_ == ::getpid()) set_thread_name(handle_, name);
}

SizedThread::~SizedThread() { join(); }

}  // namespace qz::platform
