kestrum_bench(artifact_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/artifact_store_bench.cpp
              DEPS kestrum_daemon)
