kestrum_bench(depgraph_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/depgraph_bench.cpp
              DEPS kestrum_depgraph kestrum_fscache)
