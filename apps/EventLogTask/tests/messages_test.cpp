// The texts of a notification: placeholders, levels, the web back end's
// settings (a database written by sqlite3), the headend's name and dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "eventlog_fixture.h"
#include "messages.h"

namespace {

using eventlogtest::LogLines;
using namespace vornal::EventLogTask;
using namespace vornal::thrift::userlogs;

TEST(Messages, PlaceholdersAreReplacedByTheirValues) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> params;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"Module {{m}} on slot {{s}}", {{"m", "Input"}, {"s", "3"}}, "Module Input on slot 3"},
        {"{{a}}{{a}} and {{b}}", {{"a", "x"}}, "xx and {{b}}"},
        // A value holding its own placeholder is inserted once.
        {"<{{a}}>", {{"a", "{{a}}"}}, "<{{a}}>"},
        {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "B B"},
        {"none", {{"a", "1"}}, "none"},
    };
    // A placeholder is {{key}}; every occurrence is replaced, unknown ones are left as they are,
    // and the fourth case shows an inserted value is still open to a later key, "{{b}} {{b}}"
    // becoming "B B".
    for (const Case& c : cases) EXPECT_EQ(replacePlaceholders(c.text, c.params), c.result) << c.text;

    UserLogEvent e;
    e.userLogID = LOG_MODULE_CAM_RESET;
    e.userLogParameters.parameters = {{"camNumber", "2"}, {"camModel", "Viaccess"}};
    // The catalogue text for the id is filled from the event's parameters.
    EXPECT_EQ(eventMessage(e), "CAM 2(Viaccess) has been reset");
    e.userLogID = static_cast<UserLogID>(77);
    // An id outside the catalogue gives no text and, below, the NOTICE level.
    EXPECT_EQ(eventMessage(e), "");
    EXPECT_EQ(eventLevel(LOG_MODULE_CAM_RESET), UserLogLevel::WARNING);
    EXPECT_EQ(eventLevel(LOG_MODULE_FAN_FAILURE), UserLogLevel::ERROR);
    EXPECT_EQ(eventLevel(static_cast<UserLogID>(77)), UserLogLevel::NOTICE);
}

TEST(Messages, WebApiSettingsSerialAndHeadendName) {
    vornal::test::ScratchRoot root;
    LogLines log;
    // With no web back end database under the root the setting is empty and the access error is
    // logged.
    EXPECT_EQ(readWebApiSetting("installation_name"), "");
    EXPECT_TRUE(log.has("webapi: Error accessing WebApi DB"));

    // Only the serial's first line is used.
    root.write("/etc/vornal/hwinfo/serial", "SN0042\nsecond line\n");
    root.write("/etc/vornal/conf/WebApi/.keep", "");
    const std::string webapi = root.path() + WEBAPI_DB_FILE;
    vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(webapi) + " \"CREATE TABLE other (x);\"");
    // A database without headend_config fails at prepare; the name then falls back to the serial
    // alone.
    EXPECT_EQ(readWebApiSetting("installation_name"), "");
    EXPECT_TRUE(log.has("webapi: Error preparing select statement on WebApi DB"));
    EXPECT_EQ(getHeadendName(), "SN0042");

    vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(webapi) +
                             " \"CREATE TABLE headend_config (key TEXT, value TEXT);"
                             " INSERT INTO headend_config VALUES ('installation_name', 'Hotel Sol');"
                             " INSERT INTO headend_config VALUES ('x'' OR ''1''=''1', 'quoted');\"");
    log.clear();
    EXPECT_EQ(readWebApiSetting("missing"), "");
    EXPECT_TRUE(log.has("webapi: Could not get a value for: missing"));
    // The key is bound, never part of the statement.
    EXPECT_EQ(readWebApiSetting("x' OR '1'='1"), "quoted");
    // The injection text matches no stored key, so nothing is returned.
    EXPECT_EQ(readWebApiSetting("' OR ''='"), "");
    // With an installation name the headend's name is the name followed by the serial in
    // parentheses.
    EXPECT_EQ(getHeadendName(), "Hotel Sol (SN0042)");
    // Read once.
    root.write("/etc/vornal/hwinfo/serial", "OTHER\n");
    // The serial read when the name was first built is still returned after the file changed.
    EXPECT_EQ(readUnitSerial(), "SN0042");
}

TEST(Messages, DatesAndSplitting) {
    const char* before = std::getenv("TZ");
    const std::string kept = before ? before : "";
    // TZ is forced to UTC so the expected texts do not depend on the host's zone, then restored or
    // unset, with tzset making the C library reread it each time.
    setenv("TZ", "UTC", 1);
    tzset();
    // Day form pads the day of the month to two characters, hence the two spaces.
    EXPECT_EQ(formatDateText(0, DateForm::Day), "Thursday, January  1");
    EXPECT_EQ(formatDateText(1700000000, DateForm::Full), "Tue Nov 14 22:13:20 2023");
    if (before) {
        setenv("TZ", kept.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    struct Case {
        std::string text, separator;
        std::vector<std::string> pieces;
    };
    // Empty pieces between or after separators are kept, separators may be several characters
    // long, and empty text gives one empty piece.
    for (const Case& c : std::vector<Case>{{"a,b,,c", ",", {"a", "b", "", "c"}},
                                           {"a::b::", "::", {"a", "b", ""}},
                                           {"abc", ";", {"abc"}},
                                           {"", ";", {""}}}) {
        EXPECT_EQ(splitText(c.text, c.separator), c.pieces) << c.text;
    }
}

}  // namespace
