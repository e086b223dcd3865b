kestrum_bench(compile_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/compile_bench.cpp
              DEPS kestrum_daemon kestrum_ipc)
