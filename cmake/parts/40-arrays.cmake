# Shared arrays: the vec and the slab (seqlocked slots), the stack, the arena
# and the bit vector.
target_sources(qz_platform PRIVATE src/platform/file_reads.cpp)

qz_library(qz_arrays
  SOURCES
    src/shared/arrays/mapped.cpp
    src/shared/arrays/seqlock.cpp
    src/shared/arrays/shared_vec.cpp
    src/shared/arrays/slab.cpp
    src/shared/arrays/stack.cpp
    src/shared/arrays/arena.cpp
    src/shared/arrays/bitvec.cpp
  DEPS qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_arrays SOURCES tests/native/test_arrays.cpp DEPS qz_arrays TIMEOUT 120)
