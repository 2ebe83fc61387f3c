# Frames through the adaptive ring (payloads in a frame region) and the shape
# scanner of a managed ring: part of the ring engine.
target_sources(qz_platform PRIVATE src/platform/sized_thread.cpp)
target_sources(qz_ring PRIVATE src/shared/ring/frames.cpp src/shared/ring/scanner.cpp src/shared/ring/scan_loop.cpp)
target_link_libraries(qz_ring PUBLIC qz_regions)

qz_native_test(test_ring_frames SOURCES tests/native/test_ring_frames.cpp DEPS qz_ring)
