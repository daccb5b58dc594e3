#pragma once
// Sending user-log events to the user-log service of the master unit.
#include <string>

#include "userlogs_types.h"

namespace vornal {

// Host name of the master unit on the chassis network, where the user-log
// service runs.
extern const std::string USER_LOG_MASTER_HOST;  // "zvnslot1"

// Sends one event to the master's user-log service (port 11000).  An empty
// slot is replaced by this module's host name.  `parameters` is moved into
// the event.  The three time-outs (ms) go to the sender unchanged.  Returns 0
// when the service accepted the event, else -10 - (the sender's result).
// Never throws.
int sendUserLogToMaster(thrift::userlogs::UserLogID id,
                        thrift::userlogs::UserLogParameters& parameters, std::string slot,
                        int timeout1, int timeout2, int timeout3);

}  // namespace vornal
