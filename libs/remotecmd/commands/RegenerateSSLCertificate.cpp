// regenerateSSLCertificate: the unit's CSR signed by the server, the
// certificate it returns checked against the unit's key and installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidxml/rapidxml_print.hpp>

#include <platform/files.h>
#include <platform/paths.h>
#include <remotecmd/commands/Credentials.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Far above what a CSR, a certificate chain or a key takes.
constexpr off_t CERTIFICATE_FILE_MAX_BYTES = 1024 * 1024;

// No pass phrase is ever asked for on a terminal: an encrypted key is
// simply not read.
int noPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& bytes) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Writes text as the whole file at path (a board path), not through a link;
// false when any of it could not be written.
bool writeWhole(const std::string& path, const std::string& text) {
    const int fd = ::open(vornal::rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == text.size();
}

// The text of one of the unit's own certificate files at path (a board
// path), when it is a regular file of sane size.  A link is followed, as
// the transport follows it: the installation may keep its key elsewhere.
bool readUnitFile(const std::string& path, std::string& text) {
    const int fd = ::open(vornal::rootedPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= CERTIFICATE_FILE_MAX_BYTES;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    return ok;
}

bool rename(const std::string& from, const std::string& to) {
    return std::rename(vornal::rootedPath(from).c_str(), vornal::rootedPath(to).c_str()) == 0;
}

}  // namespace

CmdRegenerateSSLCertificate::CmdRegenerateSSLCertificate(const Node* command) : Command(command) {}

CmdRegenerateSSLCertificate::~CmdRegenerateSSLCertificate() = default;

void CmdRegenerateSSLCertificate::runCommand() {
    support::beginResult(mResult, "regenerateSSLCertificate");
    const std::string csr = getCSR();
    if (csr.empty()) {
        mResult.addError(ERR_CSR_GENERATE, "");
        return;
    }
    sendRequest(prepareRequest(csr));
}

std::string CmdRegenerateSSLCertificate::getCSR() {
    std::string csr;
    return readUnitFile(CLIENT_CSR, csr) ? csr : "";
}

std::string CmdRegenerateSSLCertificate::prepareRequest(std::string csr) {
    rapidxml::xml_document<char> doc;
    Node* top = doc.allocate_node(rapidxml::node_element, "signCSR");
    doc.append_node(top);
    auto add = [&](const char* name, const std::string& value) {
        top->append_node(doc.allocate_node(rapidxml::node_element, name,
                                           doc.allocate_string(value.data(), value.size()), 0, value.size()));
    };
    add("id", RemoteAgentConfig::getHostname());
    add("mac", RemoteAgentConfig::getMAC());
    add("serialNumber", RemoteAgentConfig::getSerial());
    add("csr", csr);
    std::string text = std::string(XML_DECLARATION) + "\n";
    rapidxml::print(std::back_inserter(text), doc, 0);
    return text;
}

void CmdRegenerateSSLCertificate::sendRequest(std::string request) {
    const std::string url = RemoteAgentConfig::getUrl() + "signCSR";
    CurlMemoryStruct* received = nullptr;
    std::string transferError;
    try {
        CurlManager::httpRequest(url.c_str(), &received, request.c_str());
    } catch (const CurlError& e) {
        transferError = e.what();
        if (transferError.empty()) transferError = "transfer failed";
    }
    // The reply is the caller's whether or not the transfer threw.
    const std::unique_ptr<CurlMemoryStruct, void (*)(CurlMemoryStruct*)> reply(received, deleteCurlMemoryStruct);
    if (!transferError.empty()) {
        logFramework(LOG_ERR, "Error obtaining SSL certificate: %s", transferError.c_str());
        mResult.addError(ERR_CSR_SIGN, "Error obtaining SSL certificate");
        return;
    }

    auto refuse = [this](const char* why) {
        logFramework(LOG_ERR, "%s", why);
        mResult.addError(ERR_CSR_SIGN, why);
    };
    rapidxml::xml_document<char> doc;
    const Node* top = nullptr;
    try {
        if (reply != nullptr && reply->memory != nullptr && fitDocument(reply->memory) == DocumentFit::Fits) {
            doc.parse<0>(reply->memory);
            top = doc.first_node();
        }
    } catch (const rapidxml::parse_error&) {
        top = nullptr;  // not XML: reported as a reply without an element
    }
    if (top == nullptr) return refuse("Could not parse 'signCSRReply'");
    if (!support::sameIgnoringCase(std::string(top->name(), top->name_size()), "signCSRReply"))
        return refuse("Could not find 'signCSRReply' element");
    const Node* crt = support::child(top, "crt");
    if (crt == nullptr) return refuse("Could not find 'signCSRReply/crt' element");

    if (!saveCRT(support::text(crt))) {
        logFramework(LOG_ERR, "Could not save CRT");
        mResult.addError(ERR_CRT_SAVE, "");
        return;
    }
    if (!checkCRT()) {
        logFramework(LOG_ERR, "Invalid CRT received");
        mResult.addError(ERR_CRT_INVALID, "");
        return;
    }
    if (!replaceCRT()) {
        logFramework(LOG_ERR, "Could not replace CRT");
        mResult.addError(ERR_CRT_SAVE, "Could not replace CRT");
    }
}

bool CmdRegenerateSSLCertificate::saveCRT(std::string crt) { return writeWhole(CLIENT_CERTIFICATE_NEW, crt); }

bool CmdRegenerateSSLCertificate::checkCRT() {
    // A certificate that is not one, or is for another key, would cut the
    // unit off from the server for good.
    std::string certificateText;
    std::string keyText;
    if (!vornal::readRegularFile(vornal::rootedPath(CLIENT_CERTIFICATE_NEW), CERTIFICATE_FILE_MAX_BYTES,
                                 certificateText) ||
        !readUnitFile(CLIENT_KEY, keyText))
        return false;

    auto certificateBio = memoryBio(certificateText);
    auto keyBio = memoryBio(keyText);
    bool matches = false;
    if (certificateBio != nullptr && keyBio != nullptr) {
        std::unique_ptr<X509, X509Free> certificate(
            PEM_read_bio_X509(certificateBio.get(), nullptr, noPassphrase, nullptr));
        std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
        matches = certificate != nullptr && key != nullptr && X509_check_private_key(certificate.get(), key.get()) == 1;
    }
    OPENSSL_cleanse(keyText.data(), keyText.size());
    ERR_clear_error();
    return matches;
}

bool CmdRegenerateSSLCertificate::replaceCRT() {
    if (!rename(CLIENT_CERTIFICATE, CLIENT_CERTIFICATE_BACKUP)) {
        logFramework(LOG_ERR, "Could not backup certificate");
        return false;
    }
    if (rename(CLIENT_CERTIFICATE_NEW, CLIENT_CERTIFICATE)) return true;
    logFramework(LOG_ERR, "Could not replace certificate, restoring old certificate");
    rename(CLIENT_CERTIFICATE_BACKUP, CLIENT_CERTIFICATE);
    return false;
}

}  // namespace vornal_remote_control
