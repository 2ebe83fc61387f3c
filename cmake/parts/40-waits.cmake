# Cross-process waits and locks: the futex layer, wait plans, the waker, and
# the reader/writer lock, condition, semaphore and notifier sets built on it.
target_sources(qz_platform PRIVATE src/platform/futex.cpp src/platform/fifo.cpp)

qz_library(qz_waits
  SOURCES
    src/shared/waits/wait_plan.cpp
    src/shared/waits/waker.cpp
    src/shared/waits/rwlock.cpp
    src/shared/waits/semaphore.cpp
    src/shared/waits/condvar.cpp
    src/shared/waits/notifier.cpp
    src/shared/waits/side_files.cpp
  DEPS qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_waits_errors SOURCES tests/native/test_waits_errors.cpp DEPS qz_waits qz_capacity_ring_errors)
qz_native_test(test_waits_waker SOURCES tests/native/test_waits_waker.cpp DEPS qz_waits TIMEOUT 120)
qz_native_test(test_waits_locks SOURCES tests/native/test_waits_locks.cpp DEPS qz_waits TIMEOUT 120)
qz_native_test(test_waits_notifier SOURCES tests/native/test_waits_notifier.cpp DEPS qz_waits TIMEOUT 120)
