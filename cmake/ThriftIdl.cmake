# Builds idl/<name>.thrift into the bindings library libzvk_thrift_<name>.
#
# The library carries only the generated code: it records no dependency on the
# Thrift runtime nor on the bindings of the definitions it includes, which the
# programs link themselves.  The interface target zvk_thrift_<name> is what a
# program or library links to get the bindings, everything they reach and the
# runtime.  Python bindings of the same file go to ${HEADEND_PY_BINDINGS}.

find_program(THRIFT_COMPILER thrift REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)

set(ZVK_THRIFT_GEN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/thrift_gen.cmake)

# The definitions a file includes directly.
function(_zvk_idl_direct_deps idl_file out)
  get_filename_component(idl_dir ${idl_file} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${idl_file})
  file(STRINGS ${idl_file} _lines REGEX "^[ \t]*include[ \t]+\"")
  set(deps "")
  foreach(_l IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*include[ \t]+\"([^\"]+)\\.thrift\".*" "\\1" _d "${_l}")
    list(APPEND deps ${_d})
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# Every definition a file reaches through its includes.
function(_zvk_idl_all_deps idl_file out)
  get_filename_component(idl_dir ${idl_file} DIRECTORY)
  _zvk_idl_direct_deps(${idl_file} todo)
  set(seen "")
  while(todo)
    list(POP_FRONT todo _d)
    if(_d IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${_d})
    if(EXISTS ${idl_dir}/${_d}.thrift)
      _zvk_idl_direct_deps(${idl_dir}/${_d}.thrift more)
      list(APPEND todo ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(zvk_thrift_idl idl_file)
  get_filename_component(name ${idl_file} NAME_WE)
  get_filename_component(idl_dir ${idl_file} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${idl_file})

  _zvk_idl_direct_deps(${idl_file} deps)
  _zvk_idl_all_deps(${idl_file} all_deps)
  set(dep_files "")
  foreach(_d IN LISTS all_deps)
    list(APPEND dep_files ${idl_dir}/${_d}.thrift)
  endforeach()

  set(out_cpp ${CMAKE_BINARY_DIR}/idl/gen-cpp/${name})
  set(unity ${out_cpp}/${name}_all.cpp)
  add_custom_command(
    OUTPUT ${unity}
    COMMAND ${CMAKE_COMMAND}
            -DTHRIFT=${THRIFT_COMPILER} -DIDL=${idl_file} -DIDL_DIR=${idl_dir}
            -DOUT_CPP=${out_cpp} -DOUT_PY=${HEADEND_PY_BINDINGS} -DUNITY=${unity}
            -P ${ZVK_THRIFT_GEN_SCRIPT}
    DEPENDS ${idl_file} ${dep_files} ${ZVK_THRIFT_GEN_SCRIPT}
    COMMENT "Generating bindings of ${name}.thrift"
    VERBATIM)

  set(lib libzvk_thrift_${name})
  add_library(${lib} SHARED ${unity})
  set_target_properties(${lib} PROPERTIES PREFIX "" VERSION 2.0.1 SOVERSION 2)
  target_include_directories(${lib} PUBLIC ${out_cpp})
  # Generated code may warn about things we do not own.
  target_compile_options(${lib} PRIVATE -Wno-unused-parameter -Wno-unused-variable)
  # Headers only: the runtime and the included bindings are not recorded.
  target_include_directories(${lib} PRIVATE ${THRIFT_INCLUDE_DIRS})
  # The system libraries recorded are libstdc++, libgcc_s and libc: libc
  # always, the others as the code uses them, so the C++ driver's implicit
  # libm is left out.
  target_link_options(${lib} PRIVATE LINKER:--as-needed)
  target_link_libraries(${lib} PRIVATE -Wl,--push-state,--no-as-needed,-lc,--pop-state)
  # Generated headers include those of every definition reached.
  foreach(_d IN LISTS all_deps)
    target_include_directories(${lib} PUBLIC ${CMAKE_BINARY_DIR}/idl/gen-cpp/${_d})
    add_dependencies(${lib} libzvk_thrift_${_d})
  endforeach()

  add_library(zvk_thrift_${name} INTERFACE)
  target_link_libraries(zvk_thrift_${name} INTERFACE ${lib} PkgConfig::THRIFT Threads::Threads)
  foreach(_d IN LISTS deps)
    target_link_libraries(zvk_thrift_${name} INTERFACE zvk_thrift_${_d})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZVK_THRIFT_LIBRARIES ${lib})
endfunction()
