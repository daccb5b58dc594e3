# Loopback Thrift services of a module: server and client templates, the
# port plan of every per-index service and the one-call client wrappers.
target_sources(libmoduleipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/remuxer_clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dbmanager_clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sitask_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nimrf_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psimux_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cicamtask_ports.cpp)
target_link_libraries(libmoduleipc PUBLIC
  zvk_thrift_general zvk_thrift_controller zvk_thrift_remuxercore zvk_thrift_remuxercam
  zvk_thrift_remuxerinput zvk_thrift_remuxeroutput zvk_thrift_sitask zvk_thrift_dvb_tables
  zvk_thrift_nimrf zvk_thrift_m_PSIMux zvk_thrift_cm_ci zvk_thrift_mmi zvk_thrift_scrambling
  zvk_thrift_simulcrypt)

headend_add_test(moduleipc_thrift_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/thrift_ports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/thrift_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/thrift_clients_test.cpp
  LIBS libmoduleipc
  NETNS
  SPLIT SimpleServer.ManyPeerAddressesCannotTakeTheOthersPlaces
  ENV MODULEIPC_PEER=${CMAKE_CURRENT_LIST_DIR}/../tests/thrift_peer.py TIMEOUT 180)
