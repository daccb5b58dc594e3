# SI descriptors, sections and table builders, checked against libdvbpsi's
# decoders and dvbinfo.
pkg_check_modules(HEADENDCOMMON_SI_DVBPSI REQUIRED IMPORTED_TARGET libdvbpsi)

headend_add_test(headendcommon_si_tests
  SOURCES si_descriptors_test.cpp si_sections_test.cpp si_tables_test.cpp si_psi_support.cpp
  LIBS headendcommon constants PkgConfig::HEADENDCOMMON_SI_DVBPSI TIMEOUT 60)

# Logging that costs nothing when off, seen from outside: the system calls of
# a NIT build under strace, with the details off and on.
add_executable(si_nit_probe si_nit_probe.cpp)
target_link_libraries(si_nit_probe PRIVATE headendcommon headend_platform)
headend_add_test(headendcommon_si_log_tests SOURCES si_log_test.cpp LIBS headendcommon constants TIMEOUT 60)
target_compile_definitions(headendcommon_si_log_tests PRIVATE SI_NIT_PROBE="$<TARGET_FILE:si_nit_probe>")
add_dependencies(headendcommon_si_log_tests si_nit_probe)

# A NIT read from a transport stream file by libdvbpsi, for the demo: what a
# receiver scanning by NIT finds.
add_executable(si_nit_reader si_nit_reader.cpp si_psi_support.cpp)
target_link_libraries(si_nit_reader PRIVATE headend_testsupport PkgConfig::HEADENDCOMMON_SI_DVBPSI)

# An output watched on the air across a change, for the demo: its datagrams
# received with their times, then its PAT, PMT and continuity judged.
add_executable(si_output_watch si_output_watch.cpp)
target_link_libraries(si_output_watch PRIVATE headend_platform PkgConfig::HEADENDCOMMON_SI_DVBPSI)
headend_add_test(headendcommon_si_output_watch_tests SOURCES si_output_watch_test.cpp
  LIBS PkgConfig::HEADENDCOMMON_SI_DVBPSI ENV SI_OUTPUT_WATCH=$<TARGET_FILE:si_output_watch> TIMEOUT 60)
add_dependencies(headendcommon_si_output_watch_tests si_output_watch)
if(NOT HEADEND_TESTS)
  set_target_properties(si_nit_reader si_output_watch PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
