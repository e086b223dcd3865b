kestrum_bench(miss_cost_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/miss_cost_bench.cpp
              DEPS kestrum_daemon kestrum_ipc)
