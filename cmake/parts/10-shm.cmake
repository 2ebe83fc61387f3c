# Shared-memory services: shared-memory objects, backings and handle
# teardown, typed cells, and the registry of header tags.
qz_library(qz_shm
  SOURCES src/shared/shm_file.cpp src/shared/backing.cpp
  DEPS qz_region qz_errors qz_platform)

qz_native_test(test_shm_file SOURCES tests/native/test_shm_file.cpp DEPS qz_shm)
