kestrum_bench(watcher_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/watcher_bench.cpp
  DEPS kestrum_watcher)
