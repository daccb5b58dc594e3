#pragma once
// The configuration commands run over the fixture databases: a Get and a
// Set from their command documents, the result as python3's xml.etree reads
// it, the database as the sqlite3 CLI dumps it.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <rapidxml/rapidxml_print.hpp>

#include <remotecmd/commands/Configuration.h>

#include <testsupport/testsupport.h>

#include "commands_fixture.h"

namespace remotecmd_test {

class ConfigurationFixture : public CommandsFixture {
protected:
    std::string dump(const std::string& database) {
        std::string out;
        EXPECT_EQ(vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(root.file(database)) + " .dump", &out),
                  0);
        return out;
    }
    std::vector<std::string> reads(vornal_remote_control::Command& command) {
        return pythonReads(root.path(), command.getResultXML());
    }
    std::vector<std::string> errorCodes(vornal_remote_control::Command& command) {
        std::vector<std::string> codes;
        for (const std::string& line : reads(command))
            if (line.rfind("commandResult/errors/error/id=", 0) == 0) codes.push_back(line.substr(30));
        return codes;
    }
    // The result as the server reads it: 1 without errors, 0 with them.
    std::string resultOf(vornal_remote_control::Command& command) {
        for (const std::string& line : reads(command))
            if (line.rfind("commandResult/result=", 0) == 0) return line.substr(21);
        return "?";
    }
    std::shared_ptr<vornal_remote_control::Command> getConfiguration() {
        auto command = commandFrom("<command><id>5</id><data><getConfiguration/></data></command>");
        command->run();
        return command;
    }
    std::shared_ptr<vornal_remote_control::Command> setConfiguration(const std::string& document) {
        auto command = commandFrom("<command><id>9</id><data><setConfiguration>" + document +
                                   "</setConfiguration></data></command>");
        command->run();
        return command;
    }
    // The configuration element a Get built, printed on one line.
    static std::string document(vornal_remote_control::Command& get) {
        std::string out;
        rapidxml::print(std::back_inserter(out),
                        *static_cast<vornal_remote_control::CmdGetConfiguration&>(get).getConfigurationXML(),
                        rapidxml::print_no_indenting);
        return out;
    }
    // The lines python3 reads under configuration/<path>/, without the prefix.
    std::vector<std::string> linesUnder(vornal_remote_control::Command& get, const std::string& path) {
        std::vector<std::string> lines;
        const std::string prefix = "commandResult/data/getConfigurationResult/configuration/" + path + "/";
        for (const std::string& line : reads(get))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        return lines;
    }
};

}  // namespace remotecmd_test
