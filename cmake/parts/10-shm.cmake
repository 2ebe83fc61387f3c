# Shared-memory services: backings and handle teardown.
qz_library(qz_shm
  SOURCES src/shared/backing.cpp
  DEPS qz_region qz_errors qz_platform)
