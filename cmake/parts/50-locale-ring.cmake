# The locale ring: one ring whose bytes move between private memory, a file
# family and shared memory while in use, and its locale scanner.

qz_library(qz_locale_ring
  SOURCES
    src/shared/locale_ring/locale_ring.cpp
    src/shared/locale_ring/move_pins.cpp
    src/shared/locale_ring/scanner.cpp
  DEPS qz_ring qz_shm qz_core qz_platform)

qz_native_test(test_locale_ring SOURCES tests/native/test_locale_ring.cpp DEPS qz_locale_ring)
