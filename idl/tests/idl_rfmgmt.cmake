# Tests of the RF definitions (cofdm, qam, coax_params, rfchannels, nimrf)
# and of the management definitions (userlogs, updater_v2).  Both bind the
# fixed ports of the port plan, so each runs in its own network namespace.

headend_add_test(idl_rf
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_rf_params_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_rf_plans_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_rf_nimrf_test.cpp
  LIBS zvk_thrift_cofdm zvk_thrift_qam zvk_thrift_coax_params zvk_thrift_rfchannels
       zvk_thrift_nimrf zvk_thrift_general
  ENV IDL_LIB_DIR=$<TARGET_FILE_DIR:libzvk_thrift_nimrf>
  NETNS TIMEOUT 210)

headend_add_test(idl_mgmt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_mgmt_userlogs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_mgmt_updater_test.cpp
  LIBS zvk_thrift_userlogs zvk_thrift_updater_v2 zvk_thrift_module zvk_thrift_general
  ENV IDL_LIB_DIR=$<TARGET_FILE_DIR:libzvk_thrift_userlogs>
  NETNS TIMEOUT 360)
