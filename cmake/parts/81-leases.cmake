# Owner leases and leader elections: one claim word (owner and term) per
# file, a lower pid first, a quiet or dead owner replaced.
qz_library(qz_leases
  SOURCES
    src/shared/leases/claim_word.cpp
    src/shared/leases/owner_lease.cpp
    src/shared/leases/leader_election.cpp
  DEPS qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_leases SOURCES tests/native/test_leases.cpp DEPS qz_leases TIMEOUT 180)
