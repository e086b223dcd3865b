# Checks the one-way seam between the daemon's server and its compile pipeline: the server state
# includes one header of the pipeline, pipeline/pipeline_state.hpp, and that header reaches no
# server header through any chain of the daemon's own includes. A header that breaks this fails
# the build's tests with the chain that leads to it.
#   cmake -DSOURCE_DIR=<the tree's src/> -P daemon_layers.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<the tree's src/ folder>")
endif()

set(daemon "kestrum-daemon")
set(server_state "${daemon}/server/server_state.hpp")
set(pipeline_state "${daemon}/pipeline/pipeline_state.hpp")

# The daemon headers `header` includes directly, as include paths rooted at src/.
function(daemon_includes header out)
  file(STRINGS "${SOURCE_DIR}/${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"${daemon}/")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" path "${line}")
    list(APPEND found "${path}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(failures "")

foreach(required IN ITEMS "${server_state}" "${pipeline_state}")
  if(NOT EXISTS "${SOURCE_DIR}/${required}")
    list(APPEND failures "${required} is missing")
  endif()
endforeach()

if(NOT failures)
  daemon_includes("${server_state}" direct)
  foreach(path IN LISTS direct)
    if(path MATCHES "^${daemon}/pipeline/" AND NOT path STREQUAL pipeline_state)
      list(APPEND failures "${server_state} includes ${path} (only ${pipeline_state} may be)")
    endif()
  endforeach()

  # Every daemon header pipeline_state.hpp reaches, breadth first, with the chain that reached it.
  set(queue "${pipeline_state}")
  set(seen "${pipeline_state}")
  set(chain_${pipeline_state} "${pipeline_state}")
  while(queue)
    list(POP_FRONT queue header)
    if(NOT EXISTS "${SOURCE_DIR}/${header}")
      continue()
    endif()
    daemon_includes("${header}" next)
    foreach(path IN LISTS next)
      if(path IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${path}")
      set(chain_${path} "${chain_${header}} -> ${path}")
      if(path MATCHES "^${daemon}/server/")
        list(APPEND failures "${pipeline_state} reaches a server header: ${chain_${path}}")
      else()
        list(APPEND queue "${path}")
      endif()
    endforeach()
  endwhile()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the server and the pipeline include each other:\n  ${text}")
endif()
message(STATUS "server_state.hpp -> pipeline_state.hpp, one way")
