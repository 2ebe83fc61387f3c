# Receiving in sender order: the reorder window in process memory, and the
# ordering layer of stamped rings (part of the ring library).

qz_library(qz_ordering
  SOURCES
    src/shared/ring/reorder.cpp
    src/shared/ring/ordered_receiver.cpp
  DEPS qz_ring qz_core)

target_sources(qz_platform PRIVATE src/platform/cycle_counter.cpp)
target_sources(qz_ring PRIVATE src/shared/ring/ordering.cpp src/shared/ring/ordered_recv.cpp)

qz_native_test(test_reorder SOURCES tests/native/test_reorder.cpp DEPS qz_ordering)
qz_native_test(test_ordered_ring SOURCES tests/native/test_ordered_ring.cpp DEPS qz_ordering)
