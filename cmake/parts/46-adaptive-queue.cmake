# The adaptive queue: a stamped adaptive ring and a work-stealing deque
# behind one control cell.

qz_library(qz_adaptive_queue SOURCES src/shared/adaptive_queue/adaptive_queue.cpp
  src/shared/adaptive_queue/send_pins.cpp
  DEPS qz_channel qz_deque qz_ring qz_transport qz_waits qz_shm qz_core qz_platform)

qz_native_test(test_adaptive_queue SOURCES tests/native/test_adaptive_queue.cpp DEPS qz_adaptive_queue TIMEOUT 120)
