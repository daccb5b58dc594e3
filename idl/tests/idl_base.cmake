# Tests of the base interface definitions: general, dvb, dvb_tables,
# common_fpga, out_tables, zvkserver_email, module, remuxercore (types)
# and controller.

set(_idl_base_libs
  zvk_thrift_general zvk_thrift_dvb zvk_thrift_dvb_tables zvk_thrift_common_fpga
  zvk_thrift_out_tables zvk_thrift_zvkserver_email zvk_thrift_module
  zvk_thrift_remuxercore zvk_thrift_controller)

headend_add_test(idl_base_types
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_libs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_general_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_dvb_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_tables_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_base_module_test.cpp
  LIBS ${_idl_base_libs}
  ENV IDL_LIB_DIR=$<TARGET_FILE_DIR:libzvk_thrift_general> TIMEOUT 420)

# Servers on the fixed ports of the port plan: own network namespace.
headend_add_test(idl_base_services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/idl_base_services_test.cpp
  LIBS ${_idl_base_libs}
  NETNS TIMEOUT 330)
