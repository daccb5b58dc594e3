# Project-wide compiler settings and helpers for libraries and tests.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

add_compile_options(-Wall -Wextra)
# A release build lets a library call its own functions directly (no program
# here replaces a library's function with its own).
add_compile_options($<$<CONFIG:Release>:-fno-semantic-interposition>)
if(HEADEND_CI)
  add_compile_options(-Werror)
endif()
if(HEADEND_SANITIZE)
  # Enumerations of the interface definitions are plain C++ enums that carry
  # whatever 32-bit value a peer sent (the wire allows any), so loading an
  # unlisted value is expected and not reported.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fno-sanitize=enum)
  add_link_options(-fsanitize=address,undefined)
endif()

# Programs keep every library they are linked with.  The bindings libraries
# record no dependencies of their own (neither the Thrift runtime nor the
# bindings they include), so a program must load those itself even when its
# own code calls none of them; Debian's compiler links with --as-needed
# (except under the sanitizers), which would drop them.  Only programs are
# linked this way: each library's own needed list stays as it is.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--no-as-needed>")

set(HEADEND_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the thrift module, used by tests")
set(HEADEND_PY_BINDINGS ${CMAKE_BINARY_DIR}/idl/gen-py)

# headend_add_library(<name> SOURCES ... [PUBLIC_INCLUDE dir...] [LIBS ...] [STATIC])
# A shared library whose file name is exactly <name>.so (name already carries "lib").
function(headend_add_library name)
  cmake_parse_arguments(L "STATIC" "" "SOURCES;PUBLIC_INCLUDE;LIBS" ${ARGN})
  if(L_STATIC)
    add_library(${name} STATIC ${L_SOURCES})
  else()
    add_library(${name} SHARED ${L_SOURCES})
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(L_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${L_PUBLIC_INCLUDE})
  endif()
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
endfunction()

# headend_add_test(<name> SOURCES ... [LIBS ...] [NETNS] [HEAVY] [ENV K=V ...] TIMEOUT s)
# One GoogleTest executable registered as one CTest test.  Every test runs
# through scripts/test-run, in its own pid and mount namespaces: whatever it
# starts, and its shared-memory blocks and scratch folders, end with it, also
# at its time-out.  NETNS adds a private network namespace with its own
# loopback, so fixed ports are free.
function(headend_add_test name)
  # SPLIT takes GoogleTest filters: each runs as a test of its own (named
  # <name>.<filter>, in parallel and with its own time-out), and <name> runs
  # what no filter names.
  # HEAVY marks a test that keeps several processes busy (a simulated chassis,
  # the agent over the module stand-in): each of its runs takes two of CTest's
  # processor slots, so a small machine never runs many of them at once.
  cmake_parse_arguments(T "NETNS;HEAVY" "TIMEOUT" "SOURCES;LIBS;ENV;SPLIT" ${ARGN})
  # A test whose sources are not all there yet is left out, not an error, so
  # one unfinished test does not stop the whole tree from configuring.
  foreach(_s IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${CMAKE_CURRENT_SOURCE_DIR}/${_s})
    endif()
    if(NOT EXISTS ${_s})
      message(WARNING "test ${name} left out: ${_s} is missing")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  if(NOT HEADEND_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} headend_testsupport
                        GTest::gmock GTest::gtest_main Threads::Threads)
  set(_cmd ${CMAKE_SOURCE_DIR}/scripts/test-run)
  if(T_NETNS)
    list(APPEND _cmd --netns)
  endif()
  list(APPEND _cmd $<TARGET_FILE:${name}>)
  set(_tests ${name})
  if(T_SPLIT)
    string(REPLACE ";" ":" _rest "${T_SPLIT}")
    add_test(NAME ${name} COMMAND ${_cmd} --gtest_filter=-${_rest})
    foreach(_f IN LISTS T_SPLIT)
      add_test(NAME ${name}.${_f} COMMAND ${_cmd} --gtest_filter=${_f})
      list(APPEND _tests ${name}.${_f})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${_cmd})
  endif()
  # Every entry carries a time-out sized to what it does (about three times
  # its run in the whole suite with sixteen tests on two cores), so a hung
  # test ends soon, under its own name.
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "test ${name}: give it a TIMEOUT sized to what it does")
  endif()
  if(T_HEAVY)
    set_tests_properties(${_tests} PROPERTIES PROCESSORS 2)
  endif()
  set_tests_properties(${_tests} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "HEADEND_SOURCE_DIR=${CMAKE_SOURCE_DIR};HEADEND_BINARY_DIR=${CMAKE_BINARY_DIR};HEADEND_PYTHON=${HEADEND_PYTHON};HEADEND_PY_BINDINGS=${HEADEND_PY_BINDINGS};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;${T_ENV}")
endfunction()

# headend_add_bench(<name> SOURCES ... [LIBS ...] [NETNS])
# A benchmark program: prints its figures beside its reference, asserts
# nothing and is no test.  scripts/bench runs every one from the release
# build, through scripts/netns-run when it binds fixed ports (NETNS); each
# writes ${CMAKE_BINARY_DIR}/bench/<name>.bench, the command line to run it.
function(headend_add_bench name)
  cmake_parse_arguments(B "NETNS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set(_run "$<TARGET_FILE:${name}>")
  if(B_NETNS)
    set(_run "${CMAKE_SOURCE_DIR}/scripts/netns-run ${_run}")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/${name}.bench CONTENT "${_run}\n")
endfunction()
