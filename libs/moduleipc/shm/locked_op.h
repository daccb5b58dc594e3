#pragma once
// The pattern every mutex-guarded block operation follows: lock, work,
// unlock; a recovered mutex is logged after unlocking; an int thrown by the
// mutex layer is logged with the operation's name and turned into the
// operation's failure value.
#include <syslog.h>

#include <platform/log.h>

#include "moduleipc/shared_memory_block.h"

namespace vornal {
namespace shm {

template <class R, class F>
R locked_operation(shared_memory_block& block, pthread_mutex_t* mutex, const char* operation, R failure,
                   F work) {
    try {
        const int how = block.lock_robust_mutex(mutex);
        R result = work();
        block.unlock_robust_mutex(mutex);
        if (how == 1) vornal::logSys(LOG_WARNING, "Previous owner died. Mutex recovered.");
        return result;
    } catch (int code) {
        vornal::logSys(LOG_CRIT, "Exception %d on %s", code, operation);
        return failure;
    }
}

}  // namespace shm
}  // namespace vornal
