kestrum_bench(compiler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/compiler_bench.cpp
  DEPS kestrum_compiler)
