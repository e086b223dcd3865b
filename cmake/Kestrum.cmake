# Helpers that give every component the same shape: one folder, one static library, one test
# binary built from the *_test.cpp files beside the code.

# GCC 12 pairs asio's coroutine-frame allocator with the wrong delete when it inlines a frame's
# destruction; the allocation and the release are asio's own and do match. The warning is off
# for GCC's C++ only, in every target of ours, as every coroutine of the tree meets it.
set(KESTRUM_WARNINGS -Wall -Wextra -Wpedantic
                     $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)

if(KESTRUM_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTRUM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kestrum_component(<library> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                   [ROWS "<row> <gtest filter>"...])
# Builds the library from every .cpp in the current folder that is not a test, and a test
# binary <library>_tests from the *_test.cpp files, registered with ctest. Every test binary
# links the test support library (src/testing/). Each ROWS entry runs the suites its filter names
# as a ctest row of its own (so that long suites run beside the rest under `ctest -j`); the row
# named after the library runs every other suite.
function(kestrum_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;ROWS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$|_perftest\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  if(lib_sources)
    target_compile_options(${name} PRIVATE ${KESTRUM_WARNINGS})
  endif()
  if(KESTRUM_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_compile_options(${name}_tests PRIVATE ${KESTRUM_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} kestrum_testing
                                                GTest::gmock GTest::gtest_main)
    set(row_filters)
    foreach(entry IN LISTS ARG_ROWS)
      string(REPLACE " " ";" pair "${entry}")
      list(GET pair 0 row)
      list(GET pair 1 filter)
      add_test(NAME ${row} COMMAND ${name}_tests --gtest_filter=${filter})
      set_tests_properties(${row} PROPERTIES TIMEOUT 1800 LABELS "unit")
      list(APPEND row_filters ${filter})
    endforeach()
    if(row_filters)
      string(JOIN ":" others ${row_filters})
      add_test(NAME ${name} COMMAND ${name}_tests --gtest_filter=-${others})
    else()
      add_test(NAME ${name} COMMAND ${name}_tests)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 LABELS "unit")
  endif()
endfunction()

# kestrum_bench(<name> SOURCES <files>... DEPS <targets>...): a Google Benchmark binary in bench/,
# linked with the test support library for its temporary directories and test backends.
function(kestrum_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrum_testing benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# The programs `cmake --install` puts in place are stripped: a user runs them, and the debug
# information of a build (some 220 MB for the daemon) stays in the build tree.
function(kestrum_strip_installed target)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)")
endfunction()
