# The universal set: a list form (a vec of 8-byte elements) and a map form
# (the key-only hash-map file) behind one state file, moved between by hand.
qz_library(qz_universal
  SOURCES
    src/shared/universal/universal.cpp
  DEPS qz_arrays qz_hash_map qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_universal SOURCES tests/native/test_universal.cpp DEPS qz_universal TIMEOUT 180)
