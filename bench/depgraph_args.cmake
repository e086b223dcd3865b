kestrum_bench(depgraph_args_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/depgraph_args_bench.cpp
              DEPS kestrum_depgraph)
