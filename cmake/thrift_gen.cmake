# Build-time step of zvk_thrift_idl: runs the Thrift compiler for C++ and
# Python and writes one translation unit that includes every generated source.
cmake_minimum_required(VERSION 3.22)
file(REMOVE_RECURSE ${OUT_CPP})
file(MAKE_DIRECTORY ${OUT_CPP} ${OUT_PY})
# Both generators parse the same files and would each print the compiler's
# warnings; they are shown once, and only for the file generated here (a file
# it includes has its warnings shown when that file is generated).
get_filename_component(idl_name ${IDL} NAME)
set(shown "")
foreach(gen cpp:pure_enums,moveable_types py)
  if(gen STREQUAL "py")
    set(out ${OUT_PY})
  else()
    set(out ${OUT_CPP})
  endif()
  execute_process(
    COMMAND ${THRIFT} --gen ${gen} -I ${IDL_DIR} -out ${out} ${IDL}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE stdout
    ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "thrift (${gen}) failed on ${IDL}:\n${stdout}${stderr}")
  endif()
  string(REPLACE "\n" ";" lines "${stdout}${stderr}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line IN_LIST shown)
      continue()
    endif()
    if(line MATCHES "^\\[WARNING:([^]:]*)" AND NOT CMAKE_MATCH_1 MATCHES "(^|/)${idl_name}$")
      continue()
    endif()
    list(APPEND shown "${line}")
    message(NOTICE "${line}")
  endforeach()
endforeach()
file(GLOB skeletons ${OUT_CPP}/*.skeleton.cpp)
if(skeletons)
  file(REMOVE ${skeletons})
endif()
file(GLOB sources RELATIVE ${OUT_CPP} ${OUT_CPP}/*.cpp)
list(SORT sources)
set(text "// Generated: every source of one interface definition.\n")
foreach(s IN LISTS sources)
  string(APPEND text "#include \"${s}\"\n")
endforeach()
file(WRITE ${UNITY} "${text}")
