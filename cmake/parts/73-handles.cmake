# Values reached by handles that cannot lie (the handle table) and by paths
# that check themselves level by level (the tower).
qz_library(qz_handles
  SOURCES
    src/shared/handles/handle_table.cpp
    src/shared/handles/tower.cpp
  DEPS qz_arrays qz_regions qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_handle_table SOURCES tests/native/test_handle_table.cpp DEPS qz_handles TIMEOUT 300)
qz_native_test(test_tower SOURCES tests/native/test_tower.cpp DEPS qz_handles TIMEOUT 300)
