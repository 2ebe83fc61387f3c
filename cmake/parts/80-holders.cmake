# Holder slots (the slot format of the holder table, the shared value and the
# epoch table), and the coordination tables built on them.

qz_library(qz_holder_slot SOURCES src/shared/holders/holder_slot.cpp DEPS qz_platform)

qz_native_test(test_holder_slot SOURCES tests/native/test_holder_slot.cpp DEPS qz_holder_slot)
