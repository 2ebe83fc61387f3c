# The sens link's wire: GF(2^8) and the Reed-Solomon block coder, the
# datagram formats and control frames.
target_sources(qz_platform PRIVATE src/platform/cpu_features.cpp)

qz_library(qz_link
  SOURCES
    src/shared/link/gf256.cpp
    src/shared/link/block_coder.cpp
    src/shared/link/formats.cpp
    src/shared/link/control_frame.cpp
  DEPS qz_core qz_errors qz_platform)

qz_native_test(test_link_coder SOURCES tests/native/test_link_coder.cpp DEPS qz_link)
qz_native_test(test_link_formats SOURCES tests/native/test_link_formats.cpp DEPS qz_link)
