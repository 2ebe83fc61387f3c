# The sens link's wire: GF(2^8) and the Reed-Solomon block coder, the
# datagram formats and control frames, the demultiplexer of a link end and
# its sockets, and the network-events watcher.
target_sources(qz_platform PRIVATE src/platform/cpu_features.cpp src/platform/udp.cpp src/platform/route_events.cpp)

qz_library(qz_link
  SOURCES
    src/shared/link/gf256.cpp
    src/shared/link/block_coder.cpp
    src/shared/link/formats.cpp
    src/shared/link/control_frame.cpp
    src/shared/link/datagram_queue.cpp
    src/shared/link/demux.cpp
    src/shared/link/net_events.cpp
  DEPS qz_core qz_errors qz_platform)

qz_native_test(test_link_coder SOURCES tests/native/test_link_coder.cpp DEPS qz_link)
qz_native_test(test_link_formats SOURCES tests/native/test_link_formats.cpp DEPS qz_link)
qz_native_test(test_link_demux SOURCES tests/native/test_link_demux.cpp DEPS qz_link)
qz_native_test(test_link_net_events SOURCES tests/native/test_link_net_events.cpp DEPS qz_link)
