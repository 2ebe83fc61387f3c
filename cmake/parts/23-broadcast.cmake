# One producer, many readers: the broadcast ring and the publish/subscribe ring.
qz_library(qz_broadcast
  SOURCES
    src/shared/broadcast/broadcast_ring.cpp
    src/shared/broadcast/pubsub.cpp
  DEPS qz_shm qz_core)

qz_native_test(test_broadcast SOURCES tests/native/test_broadcast.cpp DEPS qz_broadcast TIMEOUT 120)
