# The B-tree engine: ordered maps of fixed-width keys in one mapped file,
# lock-free readers, writers taking turns through a pid lock word; and
# BTreeMap's engine of byte keys over it.
qz_library(qz_btree
  SOURCES
    src/shared/btree/tree.cpp
    src/shared/btree/tree_mend.cpp
    src/shared/btree/raw_btree.cpp
  DEPS qz_shm qz_region qz_errors qz_core qz_platform)

qz_native_test(test_btree SOURCES tests/native/test_btree.cpp DEPS qz_btree TIMEOUT 300)
