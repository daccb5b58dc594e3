// The SAP configuration method: the announcement service's configuration
// file stored on the module, and the service restarted or stopped.
#ifndef ESCLAVO_METODOSSAP_H
#define ESCLAVO_METODOSSAP_H

#include <cstdint>
#include <vector>

#include "CDispatcher.h"

namespace vornal {

// The configuration file could not be written (the old one is kept whole).
const int SAP_FILE_NOT_WRITTEN = -7001;

// Writes bytes as "/etc/sap.cfg" and starts "systemctl restart
// sapserver.service" when mode is 1 and announcements above 0, else "systemctl
// stop sapserver.service".  0 when the command was started, 1 when its
// process could not be created, SAP_FILE_NOT_WRITTEN when the file could not
// be written (no command then).
int configurarServidorSAP(int mode, int announcements, const std::vector<uint8_t>& bytes);

class ConfigureSAPServer : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
};

}  // namespace vornal

#endif
