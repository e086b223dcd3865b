kestrum_bench(response_files_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/response_files_bench.cpp
  DEPS kestrum_daemon)
