kestrum_bench(fast_paths_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_paths_bench.cpp
              DEPS kestrum_daemon)
