# The message transports' error and the channel engine on the cell-sequence
# ring and the waits family's waker tables.

qz_library(qz_transport SOURCES src/shared/transport/errors.cpp DEPS qz_ring_errors qz_errors)
qz_library(qz_channel SOURCES src/shared/channel/channel.cpp DEPS qz_transport qz_ring qz_waits qz_shm qz_core qz_platform)

qz_native_test(test_transport_errors SOURCES tests/native/test_transport_errors.cpp DEPS qz_transport)
qz_native_test(test_channel SOURCES tests/native/test_channel.cpp DEPS qz_channel TIMEOUT 120)
