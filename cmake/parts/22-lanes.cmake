# Lanes: Lamport pairs, MPSC pools and MPMC grids over SPSC rings.
qz_library(qz_lanes SOURCES src/shared/lanes/lanes.cpp DEPS qz_rings)

qz_native_test(test_lanes SOURCES tests/native/test_lanes.cpp DEPS qz_lanes TIMEOUT 120)
