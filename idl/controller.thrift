/*
 * Loopback services between a module's database manager and the module's
 * own processes: the status query served by the database manager, and the
 * notifications it sends to the module's status collector.
 */

include "remuxercore.thrift"

namespace cpp vornal.thrift.controller
namespace py controller

/* Served by the database manager on DBMANAGER_SRV_PORT. */
service dbmanagerControlInterface {
  remuxercore.remuxerStatus getRemuxerStatus()
}

/* Served by the module's status collector on DBMANAGER_NOTIFY_PORT. */
service dbmanagerEsclavoNotify {
  void notifyDbmanagerStarted(),
  void newRemuxerStatusForController(1: remuxercore.remuxerStatus status),
  void newBitratesForController(1: remuxercore.remuxerBitrates bitrates)
}
