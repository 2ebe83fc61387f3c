# The process sidecar: the node thread that drains observation blocks into
# statistics, policies and registrations.
qz_library(qz_sidecar
  SOURCES
    src/sidecar/stats.cpp
    src/sidecar/policy.cpp
    src/sidecar/adaptive.cpp
    src/sidecar/sidecar.cpp
    src/sidecar/registration.cpp
  DEPS qz_core qz_region qz_platform)

qz_native_test(test_sidecar_ring SOURCES tests/native/test_sidecar_ring.cpp DEPS qz_sidecar)
qz_native_test(test_sidecar_stats SOURCES tests/native/test_sidecar_stats.cpp DEPS qz_sidecar)
qz_native_test(test_sidecar SOURCES tests/native/test_sidecar.cpp DEPS qz_sidecar)
qz_native_test(test_sidecar_lazy SOURCES tests/native/test_sidecar_lazy.cpp DEPS qz_sidecar)
