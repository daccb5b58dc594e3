// A unit talking to the server stand-in, for the library's tests.
#include "transport_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

using vornal_remote_control::RemoteAgentConfig;

namespace remotecmd_test {

// Shared by every test of the suite: made once in SetUpTestSuite and dropped in TearDownTestSuite.
remoteserver_test::Certificates* TransportFixture::certificates = nullptr;

void TransportFixture::SetUpTestSuite() { certificates = remoteserver_test::makeSuiteCertificates("remotecmd-certs"); }

void TransportFixture::TearDownTestSuite() { remoteserver_test::dropSuiteCertificates(certificates); }

// Installs the unit's certificates under the root, writes and reads the identity, starts the
// server and points the settings at it, so each test begins with an active unit set up for that
// server.
void TransportFixture::SetUp() {
    IdentityFixture::SetUp();
    ASSERT_NE(certificates, nullptr);
    ASSERT_TRUE(certificates->made());
    ASSERT_TRUE(certificates->installUnit(root.path()));
    writeIdentity();
    readIdentity();
    server = startServer("server");
    ASSERT_TRUE(server->running());
    useSettings(server->base());
}

// CurlManager is cleaned up before the server stops, then the identity fixture tears down the
// rest.
void TransportFixture::TearDown() {
    vornal_remote_control::CurlManager::cleanUp();
    server.reset();
    IdentityFixture::TearDown();
}

// Writes active settings with interval 1 at mode 0600, the mode the settings tests accept, then
// reads them so later requests use this URL and these credentials.
void TransportFixture::useSettings(const std::string& url, const std::string& user, const std::string& password) {
    const std::string file = root.file(vornal_remote_control::SETTINGS_FILE);
    root.write(vornal_remote_control::SETTINGS_FILE,
               "active=1\ninterval=1\nurl=" + url + "\nusername=" + user + "\npassword=" + password + "\n");
    ::chmod(file.c_str(), 0600);
    RemoteAgentConfig::readConfig();
}

// The server uses the named certificate and key and checks client certificates against the suite's
// ca.crt; its control folder is named under the root.
std::unique_ptr<remoteserver_test::RemoteServerProcess> TransportFixture::startServer(const std::string& name,
                                                                                      const std::string& cert) {
    remoteserver_test::ServerOptions options;
    options.cert = certificates->server(cert + ".crt");
    options.key = certificates->server(cert + ".key");
    options.clientCa = certificates->server("ca.crt");
    return std::make_unique<remoteserver_test::RemoteServerProcess>(root.path() + "/" + name, options);
}

}  // namespace remotecmd_test
