/*
 * Gives the nimrf control port of an input and forwards the scan report request to it.
 */
#include "moduleipc/nimrf_port.h"

#include <platform/log.h>

#include "loopback_call.h"
#include "port_range.h"

int nimrfControlServer::setThriftPort(unsigned index) {
    // Index 1 to 8 gives 8100 to 8107; any other index logs an error and returns -1 instead of
    // throwing.
    const int32_t port = moduleipc_detail::portInBlock(index, 8100, 8107);
    if (port < 0) vornal::logSys(LOG_ERR, "%s: invalid nimrf input index %u ", "setThriftPort", index);
    return port;
}

void nimrfControlClient::getScanReport(vornal::thrift::nimrf::scanReport& report, int8_t scanID) {
    LOOPBACK_CLIENT(c, vornal::thrift::nimrf::nimrfControlClient, port);
    c.getScanReport(report, scanID);
}
