# The daemon's CPU per request, on the built daemon in a process of its own.
add_executable(request_cost_bench ${CMAKE_CURRENT_LIST_DIR}/request/request_cost_bench.cpp)
target_compile_options(request_cost_bench PRIVATE ${KESTRUM_WARNINGS})
target_include_directories(request_cost_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(request_cost_bench PRIVATE kestrum_test_client)
add_dependencies(request_cost_bench kestrum-daemon)
set_target_properties(request_cost_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                    ${PROJECT_BINARY_DIR}/bench)
