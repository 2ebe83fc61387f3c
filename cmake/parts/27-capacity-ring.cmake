# The capacity ring: a chain of adaptive-ring backings resized while in use,
# its shared generation record and its capacity scanner.

qz_library(qz_capacity_ring_errors SOURCES src/shared/capacity_ring/errors.cpp DEPS qz_ring_errors)
if(TARGET test_errors)
  target_link_libraries(test_errors PRIVATE qz_capacity_ring_errors)
endif()

qz_library(qz_capacity_ring
  SOURCES
    src/shared/capacity_ring/generation_record.cpp
    src/shared/capacity_ring/capacity_ring.cpp
    src/shared/capacity_ring/capacity_scanner.cpp
    src/shared/capacity_ring/orphans.cpp
    src/shared/capacity_ring/ring_files.cpp
  DEPS qz_ring qz_capacity_ring_errors qz_core qz_platform)

qz_native_test(test_capacity_ring SOURCES tests/native/test_capacity_ring.cpp DEPS qz_capacity_ring)
