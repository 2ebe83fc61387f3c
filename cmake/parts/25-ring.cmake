# The adaptive ring family: options, peer directory, cell-sequence ring and
# the adaptive ring engine. Its error enumeration is a library of its own,
# which the SPSC ring shares (see 15-ring-errors).

qz_library(qz_ring
  SOURCES
    src/shared/ring/options.cpp
    src/shared/ring/peer_directory.cpp
    src/shared/ring/op_pins.cpp
    src/shared/ring/shared_ring.cpp
    src/shared/ring/adaptive_ring.cpp
  DEPS qz_rings qz_shm qz_core qz_platform)

qz_native_test(test_ring_options SOURCES tests/native/test_ring_options.cpp DEPS qz_ring)
qz_native_test(test_peer_directory SOURCES tests/native/test_peer_directory.cpp DEPS qz_ring)
qz_native_test(test_shared_ring SOURCES tests/native/test_shared_ring.cpp DEPS qz_ring)
qz_native_test(test_adaptive_ring SOURCES tests/native/test_adaptive_ring.cpp DEPS qz_ring)
