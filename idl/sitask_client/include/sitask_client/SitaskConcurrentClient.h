#pragma once
// Client of the PSI/SI task control service that several threads may share
// over one connection: every call carries a sequence id of its own, calls
// are written whole under a write lock and each reply reaches the thread of
// the call whose id it carries.
//
// The client neither opens nor closes the transport: the caller opens the
// connection before the first call, keeps it (and the protocols) alive and
// closes it after the last call.  A call that fails in the middle of a reply
// leaves the connection unusable for every thread that shares the client;
// build a new client on a new connection then.

#include "sitaskControlInterface.h"

#include <memory>

namespace vornal {
namespace thrift {
namespace sitask {

class SitaskConcurrentClient : public sitaskControlInterfaceConcurrentClient {
public:
    // One protocol for both directions.
    explicit SitaskConcurrentClient(std::shared_ptr<::apache::thrift::protocol::TProtocol> prot);
    SitaskConcurrentClient(std::shared_ptr<::apache::thrift::protocol::TProtocol> iprot,
                           std::shared_ptr<::apache::thrift::protocol::TProtocol> oprot);
    ~SitaskConcurrentClient() override;

    SitaskConcurrentClient(const SitaskConcurrentClient&) = delete;
    SitaskConcurrentClient& operator=(const SitaskConcurrentClient&) = delete;
};

}  // namespace sitask
}  // namespace thrift
}  // namespace vornal
