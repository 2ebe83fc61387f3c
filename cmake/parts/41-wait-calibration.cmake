# The wait calibration: measured spin and park budgets per load band, and the
# per-user record files that keep them between processes.
target_sources(qz_platform PRIVATE src/platform/machine.cpp)

qz_library(qz_wait_calibration
  SOURCES
    src/shared/waits/calibration_records.cpp
    src/shared/waits/calibration.cpp
  DEPS qz_waits qz_core qz_platform)

qz_native_test(test_wait_calibration SOURCES tests/native/test_wait_calibration.cpp DEPS qz_wait_calibration
  TIMEOUT 120)
