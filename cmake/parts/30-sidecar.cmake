# The process sidecar: observation blocks and their event rings, the node
# thread that drains them into statistics, policies and registrations.
qz_library(qz_sidecar
  SOURCES src/sidecar/observation.cpp
  DEPS qz_platform)

qz_native_test(test_sidecar_ring SOURCES tests/native/test_sidecar_ring.cpp DEPS qz_sidecar)
