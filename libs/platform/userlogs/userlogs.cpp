#include "platform/userlogs.h"

#include <memory>

#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "UserLogSendSrv.h"

namespace vornal {
namespace qzuserlogs {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;

int sendLog(const thrift::userlogs::UserLogEvent& event, const char* host, int port,
            int connectTimeoutMs, int sendTimeoutMs, int recvTimeoutMs) {
    if (host == nullptr || *host == '\0' || port <= 0 || port > 65535)
        return SEND_LOG_CONNECTION_ERROR;
    std::shared_ptr<TFramedTransport> transport;
    int result = SEND_LOG_OTHER_ERROR;
    try {
        auto socket = std::make_shared<TSocket>(host, port);
        socket->setConnTimeout(connectTimeoutMs > 0 ? connectTimeoutMs : 0);
        socket->setSendTimeout(sendTimeoutMs > 0 ? sendTimeoutMs : 0);
        socket->setRecvTimeout(recvTimeoutMs > 0 ? recvTimeoutMs : 0);
        transport = std::make_shared<TFramedTransport>(socket);
        auto protocol = std::make_shared<TBinaryProtocol>(transport);
        thrift::userlogs::UserLogSendSrvClient client(protocol);
        transport->open();
        result = static_cast<int>(client.setUserLog(event));
    } catch (const thrift::userlogs::DBError&) {
        result = SEND_LOG_DB_ERROR;
    } catch (const apache::thrift::transport::TTransportException&) {
        result = SEND_LOG_CONNECTION_ERROR;
    } catch (...) {
        result = SEND_LOG_OTHER_ERROR;
    }
    if (transport) {
        try {
            transport->close();
        } catch (...) {
        }
    }
    return result;
}

}  // namespace qzuserlogs
}  // namespace vornal
