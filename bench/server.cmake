kestrum_bench(server_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp
              DEPS kestrum_daemon kestrum_ipc)
