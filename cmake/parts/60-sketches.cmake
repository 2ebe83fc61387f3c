# Sketches: Bloom filters (the blocked filter in a file, the small filters
# in memory), the count-min sketch, HyperLogLog, the histogram and the
# reservoir, each in one mapped file.

qz_library(qz_sketches
  SOURCES
    src/shared/sketches/bloom_filter.cpp
    src/shared/sketches/blocked_bloom.cpp
    src/shared/sketches/count_min.cpp
    src/shared/sketches/hyperloglog.cpp
    src/shared/sketches/histogram.cpp
    src/shared/sketches/reservoir.cpp
  DEPS qz_arrays qz_shm qz_core qz_platform)

qz_native_test(test_bloom SOURCES tests/native/test_bloom.cpp DEPS qz_sketches)
qz_native_test(test_sketches SOURCES tests/native/test_sketches.cpp DEPS qz_sketches)
