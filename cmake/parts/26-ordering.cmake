# Receiving in sender order: the reorder window, held in process memory.

qz_library(qz_ordering
  SOURCES
    src/shared/ring/reorder.cpp
  DEPS qz_core)

qz_native_test(test_reorder SOURCES tests/native/test_reorder.cpp DEPS qz_ordering)
