# A directed graph in two slot pool files, and the who-sends-to-whom counts
# of a topology map in one file.
qz_library(qz_graph
  SOURCES
    src/shared/graph/graph.cpp
    src/shared/graph/topology_map.cpp
  DEPS qz_arrays qz_regions qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_graph SOURCES tests/native/test_graph.cpp DEPS qz_graph TIMEOUT 300)
qz_native_test(test_topology_map SOURCES tests/native/test_topology_map.cpp DEPS qz_graph TIMEOUT 300)
