# Swap cells and the per-thread slot registry; the observation blocks and
# event rings that observable structures carry.
qz_library(qz_core SOURCES src/core/swap_cell.cpp src/core/observation.cpp)

qz_native_test(test_swap_cell SOURCES tests/native/test_swap_cell.cpp DEPS qz_core)
