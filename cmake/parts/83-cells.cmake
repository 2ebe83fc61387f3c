# The cells: the shared atomic (a typed cell), the versioned cell (a seqlocked
# slot that undoes a dead writer), the compute-once value, the rate limiter,
# and the two in-process clock values.

qz_library(qz_cells_errors SOURCES src/shared/cells/errors.cpp DEPS qz_errors)
if(TARGET test_errors)
  target_link_libraries(test_errors PRIVATE qz_cells_errors)
endif()

qz_library(qz_cells
  SOURCES
    src/shared/cells/atomic.cpp
    src/shared/cells/cell.cpp
    src/shared/cells/lazy_value.cpp
    src/shared/cells/rate_limiter.cpp
    src/shared/cells/clocks.cpp
  DEPS qz_cells_errors qz_arrays qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_cells SOURCES tests/native/test_cells.cpp DEPS qz_cells TIMEOUT 180)
