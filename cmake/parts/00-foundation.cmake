# Platform layer (the only code that calls the operating system), error kinds
# and printed forms, region files. The families' own error enumerations are
# libraries of the families (see 15-ring-errors and 27-capacity-ring), linked
# into test_errors where they are defined.
qz_library(qz_platform SOURCES src/platform/platform.cpp src/platform/cpu_node.cpp src/platform/files.cpp
  src/platform/file_locks.cpp)

qz_library(qz_errors
  SOURCES
    src/shared/services/io_failure.cpp
    src/shared/services/printed_form.cpp
  DEPS qz_platform)

qz_native_test(test_errors SOURCES tests/native/test_errors.cpp DEPS qz_errors)

# The region-file road, and the holding patterns every family shares: bounded
# waits, pid-owned lock words, files removed by their last holder.
qz_library(qz_region
  SOURCES
    src/shared/services/mmf_attach.cpp
    src/shared/services/patience.cpp
    src/shared/services/pid_lock.cpp
    src/shared/services/hold_ledger.cpp
    src/shared/services/fork_safe_mutex.cpp
    src/shared/services/last_holder.cpp
    src/shared/services/anchored_path.cpp
    src/shared/services/rewrite_in_place.cpp
    src/shared/services/calls_inside.cpp
    src/shared/services/reset_gate.cpp
    src/shared/services/sequence_claim.cpp
  DEPS qz_errors qz_platform)

qz_native_test(test_mmf_attach SOURCES tests/native/test_mmf_attach.cpp DEPS qz_region)

qz_native_test(test_holding SOURCES tests/native/test_holding.cpp DEPS qz_region)
