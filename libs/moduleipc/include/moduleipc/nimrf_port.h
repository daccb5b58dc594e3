#pragma once
// The tuner's control service of one RF input, on port 8099 + index
// (8100-8107).
#include <cstdint>

#include "nimrfControl.h"
#include "nimrf_types.h"

// Handler base with which the tuner process serves one input.
class nimrfControlServer : public virtual vornal::thrift::nimrf::nimrfControlIf {
public:
    explicit nimrfControlServer(unsigned index) : port(setThriftPort(index)) {}
    ~nimrfControlServer() override = default;

    // 8100-8107 for indexes 1-8; -1 and a log line for any other index.
    static int setThriftPort(unsigned index);

    int32_t port;
};

// Caller's end: fetches scan reports of one input.
class nimrfControlClient {
public:
    explicit nimrfControlClient(unsigned index) : port(nimrfControlServer::setThriftPort(index)) {}

    void getScanReport(vornal::thrift::nimrf::scanReport& report, int8_t scanID);

    int32_t port;
};
