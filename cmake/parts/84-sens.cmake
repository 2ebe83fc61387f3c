# The two ends of the sens link: the sending end and the receiving end, each
# one socket with its reader and both code halves, switching code in band.

qz_library(qz_sens
  SOURCES
    src/shared/link/sens_link.cpp
    src/shared/link/sender_link.cpp
    src/shared/link/receiver_link.cpp
  DEPS qz_block qz_rlc qz_link qz_core qz_platform)

qz_native_test(test_sens SOURCES tests/native/test_sens.cpp DEPS qz_sens qz_impair TIMEOUT 600)
