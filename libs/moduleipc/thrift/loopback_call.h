#pragma once
// One call on a fresh loopback connection: every client wrapper builds its
// SimpleClient on the stack with these settings, so the connection is closed
// when the wrapper returns or throws.
#include "moduleipc/thrift_utils.h"

namespace moduleipc_detail {
constexpr int32_t kCallTimeoutMs = 500;  // connect, receive and send
}

#define LOOPBACK_CLIENT(var, Generated, port)                                                         \
    vornal::thrift::utils::SimpleClient<Generated> var(vornal::thrift::utils::kLoopbackHost, (port), false, \
                                                       moduleipc_detail::kCallTimeoutMs,               \
                                                       moduleipc_detail::kCallTimeoutMs,               \
                                                       moduleipc_detail::kCallTimeoutMs)
