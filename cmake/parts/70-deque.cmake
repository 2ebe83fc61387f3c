# The work-stealing deque: one owner pushes and pops, thieves in any process
# steal, all in one mapped file.
qz_library(qz_deque SOURCES src/shared/deque/shared_deque.cpp src/shared/deque/work_queue.cpp
  DEPS qz_transport qz_region qz_errors qz_core qz_platform)

qz_native_test(test_deque SOURCES tests/native/test_deque.cpp DEPS qz_deque TIMEOUT 120)
