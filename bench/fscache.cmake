kestrum_bench(fscache_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fscache_bench.cpp
              DEPS kestrum_fscache kestrum_fingerprint)
