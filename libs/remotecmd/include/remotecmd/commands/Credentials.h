#pragma once
// Commands that change the unit's credentials: changePassword sets the
// password of a local account ("admin" or "installer"), and
// regenerateSSLCertificate has the server sign the unit's CSR and installs
// the certificate it returns in place of the client certificate.
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// The unit's signing request, the new certificate before it takes the
// current one's place, and the current one kept after a replacement (board
// paths, beside CLIENT_CERTIFICATE and CLIENT_KEY).
inline const std::string CLIENT_CSR{"/vornal/certs/module/qvl-client.csr"};
inline const std::string CLIENT_CERTIFICATE_NEW{"/vornal/certs/module/qvl-client.crt.tmp"};
inline const std::string CLIENT_CERTIFICATE_BACKUP{"/vornal/certs/module/qvl-client.crt.bak"};

// <username> and <password>.  The password is stored as sent, in clear:
// the web back end checks logins against it.
class CmdChangePassword : public Command {
public:
    explicit CmdChangePassword(const rapidxml::xml_node<char>* command);
    ~CmdChangePassword() override;
    void runCommand() override;

    // The first account whose name matches gets the password, in one
    // transaction of /vornal/DB/config_local.sqlite.
    void changePassword(const std::string& username, const std::string& password);
};

// No request fields.
class CmdRegenerateSSLCertificate : public Command {
public:
    explicit CmdRegenerateSSLCertificate(const rapidxml::xml_node<char>* command);
    ~CmdRegenerateSSLCertificate() override;
    void runCommand() override;

    // The CSR file's text; "" when it cannot be read.
    std::string getCSR();
    // The signCSR document: declaration, line feed, the indented <signCSR>
    // with the unit's id, mac, serialNumber and the csr.
    std::string prepareRequest(std::string csr);
    // Posts the request to the server's signCSR and installs the certificate
    // of its reply; every failure goes to the result.
    void sendRequest(std::string request);
    // Writes crt as the new certificate file; false when it cannot.
    bool saveCRT(std::string crt);
    // Whether the new certificate file holds a PEM X.509 certificate for the
    // unit's key.
    bool checkCRT();
    // The current certificate to the backup, the new one in its place (the
    // current one put back when that fails); false when either move fails.
    bool replaceCRT();
};

}  // namespace vornal_remote_control
