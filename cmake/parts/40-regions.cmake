# Slot pools in shared files: the shared region, the linked list over it, and
# the frame region of blocks.
target_sources(qz_platform PRIVATE src/platform/region_files.cpp)

qz_library(qz_regions
  SOURCES
    src/shared/regions/shared_region.cpp
    src/shared/regions/frame_region.cpp
    src/shared/regions/shared_list.cpp
  DEPS qz_arrays qz_shm)

qz_native_test(test_shared_region SOURCES tests/native/test_shared_region.cpp DEPS qz_regions)
qz_native_test(test_frame_region SOURCES tests/native/test_frame_region.cpp DEPS qz_regions)
qz_native_test(test_shared_list SOURCES tests/native/test_shared_list.cpp DEPS qz_regions)
