# SI descriptors, sections and table builders, checked against libdvbpsi's
# decoders and dvbinfo.
pkg_check_modules(HEADENDCOMMON_SI_DVBPSI REQUIRED IMPORTED_TARGET libdvbpsi)

headend_add_test(headendcommon_si_tests
  SOURCES si_descriptors_test.cpp si_sections_test.cpp si_tables_test.cpp si_psi_support.cpp
  LIBS headendcommon constants PkgConfig::HEADENDCOMMON_SI_DVBPSI)
