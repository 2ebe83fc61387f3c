# Epochs and versioned structures: the epoch table with its pins and tickets,
# the cached wall clock and the fence clock, the time-point tile, the version
# chain and the versioned slab.

qz_library(qz_epochs
  SOURCES
    src/shared/epochs/cached_clock.cpp
    src/shared/epochs/fence_clock.cpp
    src/shared/epochs/tile.cpp
    src/shared/epochs/chain.cpp
    src/shared/epochs/epochs.cpp
    src/shared/epochs/versioned_slab.cpp
    src/shared/epochs/versioned_tree.cpp
    src/shared/epochs/laned_map.cpp
  DEPS qz_btree qz_holder_slot qz_arrays qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_epochs_clocks SOURCES tests/native/test_epochs_clocks.cpp DEPS qz_epochs)
qz_native_test(test_epochs SOURCES tests/native/test_epochs.cpp DEPS qz_epochs)
qz_native_test(test_versioned_tree SOURCES tests/native/test_versioned_tree.cpp DEPS qz_epochs)
qz_native_test(test_laned_map SOURCES tests/native/test_laned_map.cpp DEPS qz_epochs)
