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
if(NOT HEADEND_TESTS)
  set_target_properties(si_nit_reader PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
