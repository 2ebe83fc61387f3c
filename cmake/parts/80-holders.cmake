# Holder slots (the slot format of the holder table, the shared value and the
# epoch table), and the coordination tables built on them: the holder table,
# the heartbeat table, the epoch barrier over it, and the shared value.

qz_library(qz_holder_slot SOURCES src/shared/holders/holder_slot.cpp DEPS qz_region qz_platform)

qz_library(qz_holders
  SOURCES
    src/shared/holders/holder_table.cpp
    src/shared/holders/heartbeat.cpp
    src/shared/holders/epoch_barrier.cpp
    src/shared/holders/shared_arc.cpp
  DEPS qz_holder_slot qz_arrays qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_holder_slot SOURCES tests/native/test_holder_slot.cpp DEPS qz_holder_slot)
qz_native_test(test_holders SOURCES tests/native/test_holders.cpp DEPS qz_holders TIMEOUT 180)
