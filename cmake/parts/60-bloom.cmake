# Bloom filters: the blocked filter in one mapped file, and the small
# in-memory filters.
target_sources(qz_platform PRIVATE src/platform/file_rebuild.cpp)

qz_library(qz_bloom SOURCES src/shared/bloom/blocked_bloom.cpp DEPS qz_shm qz_core qz_platform)

qz_native_test(test_bloom SOURCES tests/native/test_bloom.cpp DEPS qz_bloom)
