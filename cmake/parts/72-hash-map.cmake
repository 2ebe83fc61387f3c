# The hash-map file: the map of declared widths and its face of 64-bit keys
# (key-only and key-and-value forms).
qz_library(qz_hash_map
  SOURCES
    src/shared/hash_map/raw_hash_map.cpp
    src/shared/hash_map/shared_hash_map.cpp
  DEPS qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_hash_map SOURCES tests/native/test_hash_map.cpp DEPS qz_hash_map TIMEOUT 120)
