kestrum_bench(vora_transactions_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_transactions_bench.cpp
              DEPS vora PkgConfig::LMDB)
