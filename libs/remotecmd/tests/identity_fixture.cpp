// A unit under a scratch root for the library's tests.
#include "identity_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

using vornal_remote_control::RemoteAgentConfig;

namespace remotecmd_test {

// Stale settings are cleared first, and the log mask and PATH are saved before being changed so
// TearDown can restore them.
void IdentityFixture::SetUp() {
    RemoteAgentConfig::cleanUp();
    previousMask_ = conf_log;
    conf_log = vornal_remote_control::LOG_FRAMEWORK_BIT;
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty.
    previousPath_ = path != nullptr ? path : "";
    // `hostname` prints the file beside it, so a test sets its exact bytes.
    root.write("/bin/hostname", "#!/bin/sh\ncat \"$(dirname \"$0\")/hostname.out\"\n");
    ::chmod(root.file("/bin/hostname").c_str(), 0755);
    setHostnameOutput("");
    ::setenv("PATH", (root.path() + "/bin:" + previousPath_).c_str(), 1);
    // The capture captures `this`, so TearDown removes it before the fixture goes away.
    vornal::setLogCapture([this](int priority, const std::string& line) { logged.push_back({priority, line}); });
}

void IdentityFixture::TearDown() {
    // TearDown undoes SetUp in reverse order.
    vornal::setLogCapture({});
    ::setenv("PATH", previousPath_.c_str(), 1);
    conf_log = previousMask_;
    RemoteAgentConfig::cleanUp();
}

void IdentityFixture::writeIdentity(const std::string& serial, const std::string& mac, const std::string& model,
                                    const std::string& hostname) {
    root.write(vornal::DT_SERIAL, serial);
    root.write(vornal::DT_MAC, mac);
    root.write(vornal::DT_MODELO, model);
    setHostnameOutput(hostname);
}

void IdentityFixture::setHostnameOutput(const std::string& bytes) { root.write("/bin/hostname.out", bytes); }

// ASSERT_NO_THROW in a void helper ends only this helper, so the calling test carries on after the
// failure is recorded.
void IdentityFixture::readIdentity() { ASSERT_NO_THROW(RemoteAgentConfig::readConfig()); }

// Drops the priorities and keeps the logging order.
std::vector<std::string> IdentityFixture::loggedTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : logged) texts.push_back(line.text);
    return texts;
}

}  // namespace remotecmd_test
