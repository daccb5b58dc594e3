// The result document of a command, read by an independent XML reader.
#include <syslog.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/CommandResult.h>
#include <remotecmd/settings/Log.h>

#include "identity_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace remotecmd_test {
namespace {

// Fixture for every test below: SetUp writes the identity values and then reads them back, so each
// CommandResult built afterwards prints id zvnslot0, mac 00:11:22:aa:bb:cc and serialNumber
// SN0001. The expected documents show these values without the trailing newline they were written
// with, and the third value written appears in none of them.
class ResultTest : public IdentityFixture {
protected:
    void SetUp() override {
        IdentityFixture::SetUp();
        // The values must be written before readIdentity runs. If the order is swapped, the
        // results would carry whatever identity was read before.
        writeIdentity("SN0001\n", "00:11:22:aa:bb:cc\n", "XTQ-230\n", "zvnslot0\n");
        readIdentity();
    }

    // The document as python3's xml.etree reads it: "path=text" per element.
    std::vector<std::string> pythonReads(const std::string& xml) {
        // Each call overwrites the same file under the fixture's root. Binary mode keeps the bytes
        // of the document exactly as getXML produced them, so the reader sees the same text the
        // test checked.
        const std::string file = root.path() + "/result.xml";
        std::ofstream(file, std::ios::binary) << xml;
        std::string out;
        // Runs the reader script on the file and collects what it prints. A non-zero exit fails
        // the test, and the message shows the document that could not be read.
        int status = vornal::test::runCommand(
            vornal::test::shellQuote(vornal::test::python()) + " " +
                vornal::test::shellQuote(vornal::test::sourceDir() + "/libs/remotecmd/tests/result_reader.py") + " " +
                vornal::test::shellQuote(file),
            &out);
        EXPECT_EQ(status, 0) << xml;
        std::vector<std::string> lines;
        // Splits the output at each '\n', keeping a last line that has no newline and adding no
        // empty line after a final newline. For "a\nb\n": start 0 gives "a", start 2 gives "b",
        // then start is 4, which equals the size, and the loop stops. For "a\nb", find returns
        // npos, substr(2, npos) gives "b", and start jumps to the size.
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            lines.push_back(out.substr(start, end - start));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }
};

// Both printed forms begin with this declaration, so the prefix checks below build on it.
const char DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Checks one result two ways. The data child holds "&" and "<", which the printer must escape and
// python3 must read back as the same text, whether the document is indented or on one line.
TEST_F(ResultTest, SuccessfulResultInBothForms) {
    CommandResult result;
    result.setCommandId(42);
    // The node for the data is allocated through the result itself. It is then attached with
    // setData so that it prints inside <data>.
    rapidxml::xml_node<char>* element = result.allocate_node("resetModulesResult", nullptr);
    element->append_node(result.allocate_node("module", "3 & <4>"));
    result.setData(element);

    const std::vector<std::string> expected = {
        "commandResult=",
        "commandResult/id=zvnslot0",
        "commandResult/mac=00:11:22:aa:bb:cc",
        "commandResult/serialNumber=SN0001",
        "commandResult/commandId=42",
        "commandResult/result=1",
        "commandResult/errors=",
        "commandResult/data=",
        "commandResult/data/resetModulesResult=",
        "commandResult/data/resetModulesResult/module=3 & <4>",
    };
    // Argument 0 gives the indented form: a newline after the declaration and one tab per level,
    // as the prefix check shows.
    const std::string indented = result.getXML(0);
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match beginning at offset
    // 0.
    EXPECT_EQ(indented.rfind(std::string(DECLARATION) + "\n<commandResult>\n\t<id>zvnslot0</id>\n", 0), 0u)
        << indented;
    EXPECT_THAT(pythonReads(indented), ElementsAreArray(expected));

    const std::string oneLine = result.getXML(1);
    EXPECT_EQ(oneLine.rfind(std::string(DECLARATION) + "<commandResult><id>", 0), 0u) << oneLine;
    // In the one-line form there is no newline or tab anywhere, not even between the declaration
    // and the top element.
    EXPECT_EQ(oneLine.find_first_of("\n\t"), std::string::npos) << oneLine;
    EXPECT_THAT(pythonReads(oneLine), ElementsAreArray(expected));
}

TEST_F(ResultTest, ErrorsCarryCodesAndTexts) {
    CommandResult result;
    // A negative command id is printed as it is ("-1"); it is not clamped or dropped.
    result.setCommandId(-1);
    result.addError(ERR_INVALID_DATETIME, "");
    result.addError(ERR_DB_ACCESS, "config_global");
    // A code that no error text knows is still kept. It prints with the text "Unknown Error".
    result.addError(static_cast<ErrorCode>(999), "");
    // The duplicate code is added again. getErrors lists each code once, and in this test the
    // codes come out in ascending order (102, 601, 999), while the document keeps all four entries
    // in the order they were added.
    result.addError(ERR_DB_ACCESS, "again");
    // Any error makes the printed result 0, so this setResult(1) does not show in the output.
    result.setResult(1);  // recomputed from the errors when printed
    result.setData(result.allocate_node("scheduleCommandsResult", nullptr));

    EXPECT_THAT(result.getErrors(), ElementsAre(ERR_DB_ACCESS, ERR_INVALID_DATETIME, static_cast<ErrorCode>(999)));
    EXPECT_THAT(pythonReads(result.getXML(1)),
                ElementsAre("commandResult=", "commandResult/id=zvnslot0", "commandResult/mac=00:11:22:aa:bb:cc",
                            "commandResult/serialNumber=SN0001", "commandResult/commandId=-1",
                            "commandResult/result=0", "commandResult/errors=", "commandResult/errors/error=",
                            "commandResult/errors/error/id=601", "commandResult/errors/error/text=Invalid datetime",
                            "commandResult/errors/error=", "commandResult/errors/error/id=102",
                            "commandResult/errors/error/text=Could not access database: config_global",
                            "commandResult/errors/error=", "commandResult/errors/error/id=999",
                            "commandResult/errors/error/text=Unknown Error", "commandResult/errors/error=",
                            "commandResult/errors/error/id=102",
                            "commandResult/errors/error/text=Could not access database: again",
                            "commandResult/data=", "commandResult/data/scheduleCommandsResult="));
    // Each addError logs one line: "Command error: <code> <standard text>". A non-empty detail is
    // appended after ": ", and an empty detail adds nothing.
    EXPECT_THAT(loggedTexts(), ElementsAre("Command error: 601 Invalid datetime",
                                           "Command error: 102 Could not access database: config_global",
                                           "Command error: 999 Unknown Error",
                                           "Command error: 102 Could not access database: again"));
    // The error lines are logged at syslog's LOG_ERR priority.
    EXPECT_EQ(logged[0].priority, LOG_ERR);

    // With conf_log at 0, addError still records the error but logs nothing. Clearing logged first
    // makes the emptiness check below mean exactly that.
    conf_log = 0;
    logged.clear();
    result.addError(ERR_INVALID_VALUE, "");
    EXPECT_TRUE(logged.empty());
}

// errorStr maps each known code to its fixed text. Codes it does not know, including 100 and
// negative ones, give "Unknown Error".
TEST_F(ResultTest, ErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "No error"},
        {101, "Invalid command"},
        {102, "Could not access database"},
        {201, "No configuration sent with setConfiguration command"},
        {502, "Invalid module family/model"},
        {712, "Could not apply FW upgrade. An upgrade is already running"},
        {811, "TV CAM OTA was not running"},
        {911, "Error regenerating scrambling key"},
        {100, "Unknown Error"},
        {-1, "Unknown Error"},
    };
    // The int is cast to ErrorCode even where no enumerator has that value, so that the fallback
    // text is exercised.
    for (const auto& c : cases) EXPECT_STREQ(errorStr(static_cast<ErrorCode>(c.first)), c.second) << c.first;
}

// reset empties the errors and the data but keeps the identity and the command id. The result goes
// back to 1, and empty errors and data print as self-closing elements.
TEST_F(ResultTest, ResetKeepsIdentityAndCommandId) {
    CommandResult result;
    result.setCommandId(7);
    result.addError(ERR_DB_ACCESS, "");
    result.setData(result.allocate_node("getConfigurationResult", "x"));
    result.reset();
    EXPECT_TRUE(result.getErrors().empty());
    EXPECT_EQ(result.getXML(1), std::string(DECLARATION) +
                                    "<commandResult><id>zvnslot0</id><mac>00:11:22:aa:bb:cc</mac>"
                                    "<serialNumber>SN0001</serialNumber><commandId>7</commandId><result>1</result>"
                                    "<errors/><data/></commandResult>");
}

// A printed result is loaded back: its errors are recovered, and printing it again gives the same
// text byte for byte.
TEST_F(ResultTest, StoredResultsAreReadBack) {
    CommandResult stored;
    stored.setCommandId(12);
    stored.addError(ERR_RESET_MODULE, "slot 3");
    rapidxml::xml_node<char>* element = stored.allocate_node("resetModulesResult", nullptr);
    element->append_node(stored.allocate_node("module", "zvnslot3"));
    stored.setData(element);
    const std::string text = stored.getXML(1);

    CommandResult loaded;
    loaded.loadFromXML(text.c_str());
    EXPECT_THAT(loaded.getErrors(), ElementsAre(ERR_RESET_MODULE));
    EXPECT_EQ(loaded.getXML(1), text);
    // Set again after loading: the stored text gives way.
    loaded.setCommandId(13);
    // After loading, reset rebuilds the parts that follow commandId. They print as in a fresh
    // result, with the command id set after loading.
    loaded.reset();
    EXPECT_THAT(loaded.getXML(1), HasSubstr("<commandId>13</commandId><result>1</result><errors/><data/>"));

    // Missing parts are added from the settings as they are now; an error
    // without its text counts for no code but stays.
    CommandResult partial;
    // The error with id 552 has no <text>, so getErrors shows only 601, yet both entries print.
    // The elements that are missing come after the loaded ones, in the order mac, commandId (1
    // here), result, data. The result is 0 because an error counted.
    partial.loadFromXML("<commandResult><id>old</id><serialNumber>S</serialNumber><errors>"
                        "<error><id>552</id></error><error><id>601</id><text>Invalid datetime</text></error>"
                        "</errors></commandResult>");
    EXPECT_THAT(partial.getErrors(), ElementsAre(ERR_INVALID_DATETIME));
    EXPECT_THAT(pythonReads(partial.getXML(0)),
                ElementsAre("commandResult=", "commandResult/id=old", "commandResult/serialNumber=S",
                            "commandResult/errors=", "commandResult/errors/error=",
                            "commandResult/errors/error/id=552", "commandResult/errors/error=",
                            "commandResult/errors/error/id=601", "commandResult/errors/error/text=Invalid datetime",
                            "commandResult/mac=00:11:22:aa:bb:cc", "commandResult/commandId=1",
                            "commandResult/result=0", "commandResult/data="));

    // The top element is looked for with its exact name.
    CommandResult otherCase;
    // The top element is looked for as "commandResult", so "CommandResult" is not it. The loaded
    // element is printed unchanged, and a complete default commandResult follows it as a second
    // top element, after the printer's own declaration.
    otherCase.loadFromXML("<?xml version=\"1.0\"?><CommandResult><commandId>5</commandId></CommandResult>");
    EXPECT_EQ(otherCase.getXML(1),
              std::string(DECLARATION) +
                  "<CommandResult><commandId>5</commandId></CommandResult><commandResult><id>zvnslot0</id>"
                  "<mac>00:11:22:aa:bb:cc</mac><serialNumber>SN0001</serialNumber><commandId>1</commandId>"
                  "<result>1</result><errors/><data/></commandResult>");

    CommandResult broken;
    // Malformed text is not repaired: the rapidxml parse_error comes out of loadFromXML.
    EXPECT_THROW(broken.loadFromXML("<commandResult><id>x</commandResult>"), rapidxml::parse_error);
}

}  // namespace
}  // namespace remotecmd_test
