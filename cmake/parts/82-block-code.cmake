# The block code of the sens link: the sending half (blocks, NAK service,
# the send path and its feedback pump) and the receiving half (a receiver
# per session, the bridge that admits, feeds and answers the sessions).

qz_library(qz_block
  SOURCES
    src/shared/link/block_sender.cpp
    src/shared/link/block_pump.cpp
    src/shared/link/block_receiver.cpp
    src/shared/link/udp_bridge.cpp
  DEPS qz_rlc qz_link qz_sensors qz_core qz_platform)

qz_native_test(test_block_sender SOURCES tests/native/test_block_sender.cpp DEPS qz_block)
qz_native_test(test_block_receiver SOURCES tests/native/test_block_receiver.cpp DEPS qz_block)
