# Shared-memory services: shared-memory objects, backings and handle
# teardown, typed cells, and the registry of header tags.
qz_library(qz_shm
  SOURCES
    src/shared/services/shm_file.cpp
    src/shared/services/backing.cpp
    src/shared/services/tag_registry.cpp
    src/shared/services/typed_cell.cpp
  DEPS qz_region qz_errors qz_core qz_platform)

qz_native_test(test_shm_file SOURCES tests/native/test_shm_file.cpp DEPS qz_shm)
qz_native_test(test_typed_cell SOURCES tests/native/test_typed_cell.cpp DEPS qz_shm)
qz_native_test(test_tag_registry SOURCES tests/native/test_tag_registry.cpp DEPS qz_shm qz_rings)
qz_native_test(test_backing SOURCES tests/native/test_backing.cpp DEPS qz_shm qz_rings)
