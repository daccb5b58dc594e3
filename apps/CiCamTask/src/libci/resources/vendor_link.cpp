// The resource manager's services for the vendor resources and the host's
// software-upgrade hooks, which offer no upgrade.
#include "vendor_link.h"

vendor_rm_services vendor_rm{};

uint16_t host_upgrade_service_id(unsigned) { return 0; }
bool host_upgrade_stopped(unsigned) { return false; }
bool host_download_ended(unsigned, bool) { return true; }
