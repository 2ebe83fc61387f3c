# The ring family's error enumeration and its shapes, below the SPSC ring that
# shares them and the transports that wrap them.
qz_library(qz_ring_errors SOURCES src/shared/ring/errors.cpp DEPS qz_errors)

if(TARGET test_errors)
  target_link_libraries(test_errors PRIVATE qz_ring_errors)
endif()
