# The database handle against LMDB and SQLite: both peers are linked into this benchmark alone,
# and scripts/install-deps.sh installs them only for `make bench`.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
kestrum_bench(vora_db_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vora_db_bench.cpp
              ${CMAKE_CURRENT_LIST_DIR}/vora_db_peers.cpp
              DEPS vora PkgConfig::LMDB PkgConfig::SQLITE3)
