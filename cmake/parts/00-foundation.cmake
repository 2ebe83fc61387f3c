# Platform layer, error kinds and printed forms, region files.
qz_library(qz_platform SOURCES src/platform/platform.cpp)

qz_library(qz_errors
  SOURCES src/shared/io_failure.cpp src/shared/printed_form.cpp src/shared/errors.cpp
  DEPS qz_platform)

qz_native_test(test_errors SOURCES tests/native/test_errors.cpp DEPS qz_errors)

qz_library(qz_region SOURCES src/shared/mmf_attach.cpp DEPS qz_errors qz_platform)

qz_native_test(test_mmf_attach SOURCES tests/native/test_mmf_attach.cpp DEPS qz_region)
