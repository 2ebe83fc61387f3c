# The SPSC ring engine.
qz_library(qz_rings SOURCES src/shared/spsc/spsc_ring.cpp DEPS qz_shm qz_ring_errors)

qz_native_test(test_spsc_ring SOURCES tests/native/test_spsc_ring.cpp DEPS qz_rings)
