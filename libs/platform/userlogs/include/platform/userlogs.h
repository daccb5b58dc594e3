#pragma once
// The platform's user-log sender: delivers one event to the user-log send
// service (setUserLog) at a host and port, over the framed transport with the
// binary protocol.
#include "userlogs_types.h"

namespace vornal {
namespace qzuserlogs {

// Failure results of sendLog besides the service's own non-OK status values
// (0, 2 to 5).
enum : int {
    SEND_LOG_CONNECTION_ERROR = -1,  // bad arguments, unreachable, time-out, transport failure
    SEND_LOG_DB_ERROR = -2,          // the service raised DBError
    SEND_LOG_OTHER_ERROR = -3,       // any other failure (protocol, application exception)
};

// Sends `event` and returns the service's answer: 1 (USER_LOG_STATUS_OK)
// exactly when the service accepted the event, its other status value when
// it refused it, or one of the negative codes above.  The time-outs are in
// milliseconds: connecting, sending, receiving the answer (0 = none).
// Never throws.
int sendLog(const thrift::userlogs::UserLogEvent& event, const char* host, int port,
            int connectTimeoutMs, int sendTimeoutMs, int recvTimeoutMs);

}  // namespace qzuserlogs
}  // namespace vornal
