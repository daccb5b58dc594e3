// A unit with its databases for running commands in the library's tests.
#include "commands_fixture.h"

#include <fstream>
#include <sstream>

#include <constants/platform.h>
#include <remotecmd/parser/CommandParser.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {

// The xml is taken by value so the in-place parse edits this copy. The document and the copy are
// destroyed on return, so the returned command must not point into them.
std::shared_ptr<vornal_remote_control::Command> commandFrom(std::string xml) {
    rapidxml::xml_document<char> doc;
    doc.parse<0>(&xml[0]);
    return vornal_remote_control::parseCommandFromXML(doc.first_node());
}

// Writes the document to document.xml in the scratch directory, overwriting any earlier one. It
// then runs result_reader.py on it and splits standard output into lines. A non-zero exit fails
// the test, but the lines read so far are still returned.
std::vector<std::string> pythonReads(const std::string& scratch, const std::string& xml) {
    const std::string file = scratch + "/document.xml";
    std::ofstream(file, std::ios::binary) << xml;
    std::string out;
    EXPECT_EQ(runCommand(shellQuote(vornal::test::python()) + " " +
                             shellQuote(vornal::test::sourceDir() + "/libs/remotecmd/tests/result_reader.py") + " " +
                             shellQuote(file),
                         &out),
              0)
        << xml;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps only the lines at path commandResult/errors/error/text and returns the text after the '=',
// in document order.
std::vector<std::string> errorTexts(const std::string& scratch, vornal_remote_control::Command& command) {
    const std::string prefix = "commandResult/errors/error/text=";
    std::vector<std::string> texts;
    for (const std::string& line : pythonReads(scratch, command.getResultXML()))
        if (line.compare(0, prefix.size(), prefix) == 0) texts.push_back(line.substr(prefix.size()));
    return texts;
}

// The base fixture runs first because the three databases are created under its root.
void CommandsFixture::SetUp() {
    QueueFixture::SetUp();
    for (const std::string& db : {vornal::DB_CONFIG_GLOBAL, vornal::DB_TEMP_GLOBAL, vornal::DB_CONFIG_LOCAL})
        makeSchemaDatabase(root.file(db));
}

// ASSERT inside a void helper returns only from this helper, not from the calling test.
void CommandsFixture::sql(const std::string& database, const std::string& statements) {
    ASSERT_EQ(runCommand("sqlite3 " + shellQuote(root.file(database)) + " " + shellQuote(statements)), 0)
        << statements;
}

// EXPECT lets the output be returned even when the command fails, so the caller's comparison still
// runs.
std::string CommandsFixture::json(const std::string& database, const std::string& query) {
    std::string out;
    EXPECT_EQ(runCommand("sqlite3 -json " + shellQuote(root.file(database)) + " " + shellQuote(query), &out), 0)
        << query;
    return out;
}

}  // namespace remotecmd_test
