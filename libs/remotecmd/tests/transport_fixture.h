#pragma once
// A unit with its certificates and remote-management settings under a
// scratch root, talking to the server stand-in over HTTPS.
#include <memory>
#include <string>

#include <remoteserver_process.h>

#include "identity_fixture.h"

namespace remotecmd_test {

class TransportFixture : public IdentityFixture {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The settings file with this server URL and these credentials, read.
    void useSettings(const std::string& url, const std::string& user = "headend",
                     const std::string& password = "s3cr3t");
    // A server with another certificate (server.crt, untrusted.crt,
    // wrongname.crt...), in its own control folder.
    std::unique_ptr<remoteserver_test::RemoteServerProcess> startServer(const std::string& name,
                                                                        const std::string& cert = "server");

    static remoteserver_test::Certificates* certificates;
    std::unique_ptr<remoteserver_test::RemoteServerProcess> server;
};

}  // namespace remotecmd_test
