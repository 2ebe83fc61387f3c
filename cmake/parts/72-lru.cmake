# The LRU cache: a hash-map file from keys to places and a shared list of
# nodes in recency order.
qz_library(qz_lru
  SOURCES
    src/shared/lru/raw_lru_cache.cpp
  DEPS qz_hash_map qz_regions qz_arrays qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_lru SOURCES tests/native/test_lru.cpp DEPS qz_lru TIMEOUT 300)
