// The unit's identity and the remote-management settings as the daemon reads
// them at the top of every loop.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

#include "identity_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace remotecmd_test {
namespace {

// Adds nothing to IdentityFixture: each test here uses its scratch root, its identity writer,
// conf_log and the logged lines it collects.
class SettingsTest : public IdentityFixture {};

// Gives the text of the ReadConfigError that readConfig throws, or an empty string when readConfig
// returns without throwing, so a test can compare the failure text directly.
std::string readFailure() {
    try {
        RemoteAgentConfig::readConfig();
    } catch (const ReadConfigError& e) {
        return e.what();
    }
    return "";
}

// Each case pairs raw device-tree words and a hostname with the cleaned values: "ABC123" followed
// by NUL and newline reads as "ABC123"; "ABC 123" keeps only its first word, "ABC"; NUL, "SN", NUL
// reads as "SN"; and only the first hostname line, "zvnslot3", is kept.
TEST_F(SettingsTest, DeviceTreeWordsAndHostnameAreCleaned) {
    struct Case {
        std::string serial, mac, hostname;
        std::string wantSerial, wantMac, wantHostname;
    };
    const Case cases[] = {
        {std::string("ABC123\0\n", 8), "00:11:22:aa:bb:cc", "head1\r\n", "ABC123", "00:11:22:aa:bb:cc", "head1"},
        {"ABC 123\n", "  00:11:22:33:44:55 extra\n", "head2 \t\n", "ABC", "00:11:22:33:44:55", "head2"},
        {std::string("\0SN\0", 4), "m\n", "zvnslot3\nsecond line\n", "SN", "m", "zvnslot3"},
    };
    for (const auto& c : cases) {
        // Values once read are kept, as the next test shows, so without cleanUp every later case
        // would see the first case's serial and MAC.
        RemoteAgentConfig::cleanUp();
        writeIdentity(c.serial, c.mac, "XTQ-330\n", c.hostname);
        EXPECT_TRUE(RemoteAgentConfig::readConfig());
        EXPECT_EQ(RemoteAgentConfig::getSerial(), c.wantSerial);
        EXPECT_EQ(RemoteAgentConfig::getMAC(), c.wantMac);
        EXPECT_EQ(RemoteAgentConfig::getModel(), "XTQ-330");
        EXPECT_EQ(RemoteAgentConfig::getHostname(), c.wantHostname);
    }
}

// A read stops at the first missing value, in the order serial, MAC, model, hostname, so supplying
// one more value per step moves the failure one place along.
TEST_F(SettingsTest, FailuresComeInOrderAndKeepWhatWasRead) {
    EXPECT_EQ(readFailure(), "Could not read Serial Number");
    root.write(vornal::DT_SERIAL, "SN1\n");
    EXPECT_EQ(readFailure(), "Could not read MAC");
    root.write(vornal::DT_MAC, "00:11:22:aa:bb:cc\n");
    root.write(vornal::DT_MODELO, "\n");  // empty reads as missing
    EXPECT_EQ(readFailure(), "Could not read model");
    // The serial and MAC read before the model failed stay set: a failed read does not roll back
    // what it already took.
    EXPECT_EQ(RemoteAgentConfig::getSerial(), "SN1");
    EXPECT_EQ(RemoteAgentConfig::getMAC(), "00:11:22:aa:bb:cc");
    root.write(vornal::DT_MODELO, "XTQ-210\n");
    EXPECT_EQ(readFailure(), "Could not read hostname");
    // Each failed read logs its own text once, in the same order the exceptions came.
    EXPECT_THAT(loggedTexts(), ElementsAre("Could not read Serial Number", "Could not read MAC",
                                           "Could not read model", "Could not read hostname"));

    // Values once read are never read again: a changed serial file is ignored.
    root.write(vornal::DT_SERIAL, "OTHER\n");
    // Once a hostname is supplied, all four values are present and the next read completes.
    setHostnameOutput("head1\n");
    EXPECT_TRUE(RemoteAgentConfig::readConfig());
    // Only the call that completes the identity answers true; later calls answer false even though
    // the identity is still there.
    EXPECT_FALSE(RemoteAgentConfig::readConfig());
    EXPECT_FALSE(RemoteAgentConfig::readConfig());
    // Still "SN1" although the serial file now holds "OTHER", because the serial is not read
    // again.
    EXPECT_EQ(RemoteAgentConfig::getSerial(), "SN1");
    EXPECT_EQ(RemoteAgentConfig::getModel(), "XTQ-210");
    EXPECT_EQ(RemoteAgentConfig::getHostname(), "head1");
}

// With conf_log at 0 the exception is still thrown, but no line reaches the log.
TEST_F(SettingsTest, FailureLinesFollowTheLogMask) {
    conf_log = 0;
    EXPECT_EQ(readFailure(), "Could not read Serial Number");
    EXPECT_THAT(logged, IsEmpty());
}

TEST_F(SettingsTest, RunOnceAndConfigDbAreKept) {
    // Starts false in a fresh fixture; both setters keep their values until read back.
    EXPECT_FALSE(RemoteAgentConfig::getRunOnlyOnce());
    RemoteAgentConfig::setRunOnlyOnce(true);
    RemoteAgentConfig::setConfigDB("/vornal/DB/x.sqlite");
    EXPECT_TRUE(RemoteAgentConfig::getRunOnlyOnce());
    EXPECT_EQ(RemoteAgentConfig::getConfigDB(), "/vornal/DB/x.sqlite");
}

TEST_F(SettingsTest, SettingsFileDecidesWhetherTheUnitIsActive) {
    const std::string good =
        "# written by the installation\n"
        "active = 1\n"
        "interval=5\r\n"
        "url=https://rm.example.net/api\n"
        "username=unit7\n"
        "password=s3cr=t!\n";
    // One case per settings file: its text, its mode, whether it is reached through a symbolic
    // link, the values expected afterwards, and the single error line expected, if any.
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        mode_t mode;
        bool link;
        bool active;
        int interval;
        std::string url, username, password;
        std::string complaint;  // in the one error line, "" for none
    };
    // The defaults are inactive, interval 1 and empty strings, and a rejected file sets none of
    // its values, as the 0644 case with the good text shows; the good text shows spaces around '='
    // and a trailing carriage return accepted, a '/' appended to a URL that lacks one, and a
    // password keeping its own '='.
    const Case cases[] = {
        {"absent", "", 0600, false, false, 1, "", "", "", ""},
        {"good", good, 0600, false, true, 5, "https://rm.example.net/api/", "unit7", "s3cr=t!", ""},
        {"slash kept", "active=1\nurl=https://rm/\n", 0400, false, true, 1, "https://rm/", "", "", ""},
        {"not active", "active=0\nurl=https://rm/\n", 0600, false, false, 1, "https://rm/", "", "", ""},
        {"flag reads 1 only", "active=yes\nurl=https://rm/\n", 0600, false, false, 1, "https://rm/", "", "", ""},
        {"others read", good, 0644, false, false, 1, "", "", "", "can be read by group or others"},
        {"group reads", good, 0640, false, false, 1, "", "", "", "can be read by group or others"},
        {"a link", good, 0600, true, false, 1, "", "", "", "cannot be opened"},
        {"plain http", "active=1\nurl=http://rm/\nusername=u\npassword=s3cr=t!\n", 0600, false, false, 1, "", "", "",
         "url does not start with https://"},
        {"no url", "active=1\n", 0600, false, false, 1, "", "", "", "url is missing"},
        {"bad interval", "interval=often\n", 0600, false, false, 1, "", "", "", "interval is not a number"},
    };
    writeIdentity();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteAgentConfig::cleanUp();
        logged.clear();
        // Both the settings path and the ".real" target are removed first, so each case starts
        // with no file whatever the previous case left.
        const std::string file = root.file(SETTINGS_FILE);
        ::unlink(file.c_str());
        ::unlink((file + ".real").c_str());
        if (!c.text.empty()) {
            // In a link case the text goes to a ".real" file, the mode is set on that file, and
            // the settings path becomes a symbolic link to it, which is expected to be refused
            // with "cannot be opened".
            const std::string target = c.link ? file + ".real" : file;
            root.write(SETTINGS_FILE + (c.link ? ".real" : ""), c.text);
            ::chmod(target.c_str(), c.mode);
            if (c.link) {
                ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
            }
        }
        // The settings never change what readConfig answers.
        EXPECT_TRUE(RemoteAgentConfig::readConfig());
        // Even the rejected and absent cases compare every field, so a rejected file is seen to
        // leave the defaults in place rather than partial values.
        EXPECT_EQ(RemoteAgentConfig::getActive(), c.active);
        EXPECT_EQ(RemoteAgentConfig::getInterval(), c.interval);
        EXPECT_EQ(RemoteAgentConfig::getUrl(), c.url);
        EXPECT_EQ(RemoteAgentConfig::getUsername(), c.username);
        EXPECT_EQ(RemoteAgentConfig::getPassword(), c.password);
        if (c.complaint.empty()) {
            EXPECT_THAT(logged, IsEmpty());
        } else {
            // A rejected file gives exactly one LOG_ERR line, naming both the complaint and the
            // settings file and never holding any part of the password.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].priority, LOG_ERR);
            EXPECT_THAT(logged[0].text, HasSubstr(c.complaint));
            EXPECT_THAT(logged[0].text, HasSubstr(SETTINGS_FILE));
            EXPECT_THAT(logged[0].text, Not(HasSubstr("s3cr")));
        }
        // Read again on every call: the same complaint is not logged twice.
        EXPECT_FALSE(RemoteAgentConfig::readConfig());
        // Still at most one line after the second read, so a complaint is logged only once
        // although the file is read again.
        EXPECT_LE(logged.size(), 1u);
    }
}

// Removing the file between calls resets active and url to their defaults, so each call replaces
// the settings rather than keeping the last accepted ones.
TEST_F(SettingsTest, SettingsAreReadAgainOnEveryCall) {
    writeIdentity();
    root.write(SETTINGS_FILE, "active=1\nurl=https://rm/\n");
    ::chmod(root.file(SETTINGS_FILE).c_str(), 0600);
    EXPECT_TRUE(RemoteAgentConfig::readConfig());
    EXPECT_TRUE(RemoteAgentConfig::getActive());
    ::unlink(root.file(SETTINGS_FILE).c_str());
    EXPECT_FALSE(RemoteAgentConfig::readConfig());
    EXPECT_FALSE(RemoteAgentConfig::getActive());
    EXPECT_EQ(RemoteAgentConfig::getUrl(), "");
}

}  // namespace
}  // namespace remotecmd_test
