# Build-time step of zvk_thrift_idl: runs the Thrift compiler for C++ and
# Python and writes one translation unit that includes every generated source.
file(REMOVE_RECURSE ${OUT_CPP})
file(MAKE_DIRECTORY ${OUT_CPP} ${OUT_PY})
execute_process(
  COMMAND ${THRIFT} --gen cpp:pure_enums,moveable_types -I ${IDL_DIR} -out ${OUT_CPP} ${IDL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "thrift (cpp) failed on ${IDL}")
endif()
execute_process(
  COMMAND ${THRIFT} --gen py -I ${IDL_DIR} -out ${OUT_PY} ${IDL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "thrift (py) failed on ${IDL}")
endif()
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
