# Tests of the PSI/SI task, remultiplexer, CI, CAM profile, scrambling,
# simulcrypt, SPTS, PSI-mux and language definitions.

set(_idl_ts_libs
  zvk_thrift_sitask zvk_thrift_remuxerinput zvk_thrift_remuxeroutput zvk_thrift_remuxercore
  zvk_thrift_remuxercam zvk_thrift_cm_ci zvk_thrift_ci_common zvk_thrift_mmi
  zvk_thrift_cam_profiles zvk_thrift_cam_operators zvk_thrift_cm_vornalapi
  zvk_thrift_simulcrypt zvk_thrift_scrambling zvk_thrift_spts zvk_thrift_m_OPSIMux
  zvk_thrift_languagedescriptors zvk_thrift_m_PSIMux)

headend_add_test(idl_ts_types
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_ts_wire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_ts_tables.cpp
  LIBS ${_idl_ts_libs}
  ENV IDL_LIB_DIR=$<TARGET_FILE_DIR:libzvk_thrift_sitask> TIMEOUT 360)

# Servers on the ports of the port plan: own network namespace.
headend_add_test(idl_ts_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/idl_ts_services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idl_ts_concurrent.cpp
  LIBS ${_idl_ts_libs} zvk_sitask_concurrent
  NETNS TIMEOUT 690)
