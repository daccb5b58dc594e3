/*
 * Implements DatabaseManager's overrides. Status requests go straight to the remultiplexer's
 * control client, and the start notice is only logged. Status and bitrate reports are relayed to
 * the controller; if delivery fails, the failure is logged at debug level instead of being thrown
 * back to the caller.
 */
#include "dbmanager.h"

#include <exception>

#include <platform/log.h>

namespace modulesim {

namespace {

// A collector that is not running only costs a debug line.
template <class F>
void forward(const char* what, F call) {
    // Only std::exception is caught. The lambda runs before forward returns, so its by-reference
    // captures still refer to live arguments.
    try {
        call();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_DEBUG, "modulesim: %s not delivered: %s", what, e.what());
    }
}

}  // namespace

void DatabaseManager::getRemuxerStatus(vornal::thrift::remuxer::remuxerStatus& status) {
    remuxerControlClient::getStatus(status);
}

void DatabaseManager::notifyRemuxerStarted() { vornal::logSys(LOG_INFO, "modulesim: remultiplexer started"); }

void DatabaseManager::newRemuxerStatus(const vornal::thrift::remuxer::remuxerStatus& status) {
    forward("newRemuxerStatusForController", [&] { newRemuxerStatusForController(status); });
}

void DatabaseManager::newRemuxerBitrates(const vornal::thrift::remuxer::remuxerBitrates& bitrates) {
    forward("newBitratesForController", [&] { newBitratesForController(bitrates); });
}

}  // namespace modulesim
