# The end-to-end benchmark drives the built daemon through the test client and kestrum-launch.
add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_bench.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/e2e/tree200.cpp)
target_compile_options(e2e_bench PRIVATE ${KESTRUM_WARNINGS})
target_include_directories(e2e_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(e2e_bench PRIVATE kestrum_test_client)
target_compile_definitions(e2e_bench PRIVATE KESTRUM_LAUNCH_EXE="$<TARGET_FILE:kestrum-launch>")
add_dependencies(e2e_bench kestrum-launch)
set_target_properties(e2e_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
