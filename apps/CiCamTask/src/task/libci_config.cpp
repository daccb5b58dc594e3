// Process-wide values of the CI task.
#include "libci_config.h"

using vornal::thrift::ci_module::ciHardware;

libci_config_t libci_config;
bool operator_api_allowed = false;
bool canal_api_enabled = false;
ciHardware detected_ci_hardware = ciHardware::HW_IS_UNKNOWN;

namespace {
// The stack reads its configuration here from the moment the program is
// loaded, so that its layers see the task's values even when they run
// without libci_init (the task's start hands the same down again).
[[maybe_unused]] const bool g_handedDown = (libci_attach(&libci_config, nullptr), true);
}  // namespace

bool is_hw_cimax_plus() { return detected_ci_hardware == ciHardware::HW_IS_CIMAX_PLUS; }
void set_hw_cimax_plus() { detected_ci_hardware = ciHardware::HW_IS_CIMAX_PLUS; }
void set_hw_camif_lattice() { detected_ci_hardware = ciHardware::HW_IS_CAMIF_LATTICE; }
