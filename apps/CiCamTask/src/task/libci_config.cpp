// Process-wide values of the CI task.
#include "libci_config.h"

using vornal::thrift::ci_module::ciHardware;

libci_config_t libci_config;
bool operator_api_allowed = false;
bool canal_api_enabled = false;
ciHardware detected_ci_hardware = ciHardware::HW_IS_UNKNOWN;

bool is_hw_cimax_plus() { return detected_ci_hardware == ciHardware::HW_IS_CIMAX_PLUS; }
void set_hw_cimax_plus() { detected_ci_hardware = ciHardware::HW_IS_CIMAX_PLUS; }
void set_hw_camif_lattice() { detected_ci_hardware = ciHardware::HW_IS_CAMIF_LATTICE; }
