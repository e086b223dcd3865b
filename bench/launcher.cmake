# The launcher's cost in its own process (launcher/launcher_bench.cpp), beside /bin/true and
# beside the smallest C client of the daemon, built outside the benchmark folder so that
# bench/run.sh does not run it as a benchmark, and without the daemon's allocator.
add_executable(kestrum_ping_client ${CMAKE_CURRENT_LIST_DIR}/launcher/ping_client.c)
set_target_properties(kestrum_ping_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                     ${PROJECT_BINARY_DIR}/bench-tools)
add_executable(launcher_bench ${CMAKE_CURRENT_LIST_DIR}/launcher/launcher_bench.cpp)
target_compile_options(launcher_bench PRIVATE ${KESTRUM_WARNINGS})
target_include_directories(launcher_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(launcher_bench PRIVATE kestrum_test_client)
target_compile_definitions(launcher_bench PRIVATE
                           KESTRUM_LAUNCH_EXE="$<TARGET_FILE:kestrum-launch>"
                           KESTRUM_PING_CLIENT="$<TARGET_FILE:kestrum_ping_client>")
add_dependencies(launcher_bench kestrum-launch kestrum_ping_client)
set_target_properties(launcher_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
