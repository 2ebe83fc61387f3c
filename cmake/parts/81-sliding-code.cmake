# The sliding code of the sens link: the random linear code and, on the
# demultiplexer, its sending and receiving halves with their feedback, and
# each half with its link end around it.

qz_library(qz_rlc
  SOURCES
    src/shared/link/rlc_code.cpp
    src/shared/link/rlc_sender.cpp
    src/shared/link/rlc_receiver.cpp
    src/shared/link/rlc_ends.cpp
  DEPS qz_link qz_sensors qz_core qz_platform)

# The seeded UDP impairment proxy the link's tests put between two ends: a
# library for the native tests, and the program udp_impair for the Python
# ones (built with the probe module too).
if(QZ_BUILD_TESTS OR QZ_BUILD_PROBE)
  add_library(qz_impair STATIC tests/tools/impair_proxy.cpp)
  target_include_directories(qz_impair PUBLIC ${PROJECT_SOURCE_DIR}/tests/tools)
  target_link_libraries(qz_impair PUBLIC Threads::Threads)
  add_executable(udp_impair tests/tools/udp_impair_main.cpp)
  target_link_libraries(udp_impair PRIVATE qz_impair)
endif()

qz_native_test(test_rlc_code SOURCES tests/native/test_rlc_code.cpp DEPS qz_rlc)
qz_native_test(test_sliding_halves SOURCES tests/native/test_sliding_halves.cpp DEPS qz_rlc)
qz_native_test(test_sliding_link SOURCES tests/native/test_sliding_link.cpp DEPS qz_rlc qz_impair TIMEOUT 600)
qz_native_test(test_impair_proxy SOURCES tests/native/test_impair_proxy.cpp DEPS qz_impair)

# The native half of bench/bench_rlc.py.
if(QZ_BUILD_TESTS)
  add_executable(rlc_bench bench/native/rlc_bench.cpp)
  target_link_libraries(rlc_bench PRIVATE qz_rlc)
endif()
