kestrum_bench(vora_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_bench.cpp DEPS vora)
kestrum_bench(vora_crash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_crash_bench.cpp
              DEPS vora kestrum_testing_vora)
