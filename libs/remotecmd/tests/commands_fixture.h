#pragma once
// A unit with its command queue and the headend's databases (made from the
// configuration schema) for running commands, the sqlite3 CLI and python3's
// xml.etree as the independent readers.
#include <memory>
#include <string>
#include <vector>

#include <remotecmd/core/Command.h>

#include "queue_fixture.h"

namespace remotecmd_test {

// A command parsed from text whose document is gone when it returns.
std::shared_ptr<vornal_remote_control::Command> commandFrom(std::string xml);

// What python3's xml.etree reads from a document: "path=text" per element,
// in document order.
std::vector<std::string> pythonReads(const std::string& scratch, const std::string& xml);

// The texts of the <error> elements of a command's result, as python3 reads
// them.
std::vector<std::string> errorTexts(const std::string& scratch, vornal_remote_control::Command& command);

class CommandsFixture : public QueueFixture {
protected:
    void SetUp() override;

    // Statements run through the sqlite3 CLI on a database (a board path).
    void sql(const std::string& database, const std::string& statements);
    // A query's rows as the sqlite3 CLI prints them in JSON ("" for none).
    std::string json(const std::string& database, const std::string& query);
    std::vector<std::string> errorTexts(vornal_remote_control::Command& command) {
        return remotecmd_test::errorTexts(root.path(), command);
    }
};

}  // namespace remotecmd_test
