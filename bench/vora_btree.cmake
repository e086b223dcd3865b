# LMDB is only a comparison peer of this benchmark; scripts/install-deps.sh installs it for
# `make bench` alone.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
kestrum_bench(vora_btree_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_btree_bench.cpp
              DEPS vora PkgConfig::LMDB)
kestrum_bench(vora_btree_model_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_btree_model_bench.cpp
              DEPS vora)
kestrum_bench(vora_handles_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_handles_bench.cpp
              DEPS vora PkgConfig::LMDB)
