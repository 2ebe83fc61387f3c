# The block code of the sens link: the sending half (blocks, NAK service,
# the send path and its feedback pump).

qz_library(qz_block
  SOURCES
    src/shared/link/block_sender.cpp
    src/shared/link/block_pump.cpp
  DEPS qz_rlc qz_link qz_core qz_platform)

qz_native_test(test_block_sender SOURCES tests/native/test_block_sender.cpp DEPS qz_block)
