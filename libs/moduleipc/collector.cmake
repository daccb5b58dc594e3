# The module status and alarm collector.
target_sources(libmoduleipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/collector_collect.cpp)
target_link_libraries(libmoduleipc PUBLIC zvk_thrift_controller)

headend_add_test(moduleipc_collector_tests
  SOURCES tests/collector_test.cpp tests/collector_module_test.cpp
  LIBS libmoduleipc
  NETNS
  ENV MODULESIM=$<TARGET_FILE:modulesim> TIMEOUT 180)
if(TARGET moduleipc_collector_tests)
  add_dependencies(moduleipc_collector_tests modulesim)
endif()
