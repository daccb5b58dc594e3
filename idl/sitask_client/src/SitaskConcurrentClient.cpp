#include <sitask_client/SitaskConcurrentClient.h>

#include <thrift/async/TConcurrentClientSyncInfo.h>

namespace vornal {
namespace thrift {
namespace sitask {

// Each client gets a synchronisation record of its own, shared by nobody
// else: sequence ids, parked reply headers and the read and write locks
// belong to this one connection.
SitaskConcurrentClient::SitaskConcurrentClient(
    std::shared_ptr<::apache::thrift::protocol::TProtocol> prot)
    : sitaskControlInterfaceConcurrentClient(
          prot, std::make_shared<::apache::thrift::async::TConcurrentClientSyncInfo>()) {}

SitaskConcurrentClient::SitaskConcurrentClient(
    std::shared_ptr<::apache::thrift::protocol::TProtocol> iprot,
    std::shared_ptr<::apache::thrift::protocol::TProtocol> oprot)
    : sitaskControlInterfaceConcurrentClient(
          iprot, oprot, std::make_shared<::apache::thrift::async::TConcurrentClientSyncInfo>()) {}

SitaskConcurrentClient::~SitaskConcurrentClient() = default;

}  // namespace sitask
}  // namespace thrift
}  // namespace vornal
