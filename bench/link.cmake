kestrum_bench(link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp
              DEPS kestrum_daemon kestrum_ipc)
