// Module and CAM resets through the recorded XML-RPC client, and the
// master's own reboot in a child process, its stored result read with the
// sqlite3 CLI and python3.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <remotecmd/commands/ModuleReset.h>

#include "commands_fixture.h"

using namespace vornal_remote_control;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vornal::test::shellQuote;
using Args = std::vector<std::string>;

namespace remotecmd_test {
namespace {

const char MASTER[] = "00:11:22:aa:bb:cc";  // the identity's MAC

// What the client is given for a module, and the error of a failed one.
struct Kind {
    // The element that names the command inside <data>.
    const char* element;
    // Builds the client's expected arguments for one module. The CAM reset ignores the interface.
    std::function<Args(const std::string& host, const std::string& interface)> args;
    // Prefix of a failed module's error, followed by ": " and the MAC as requested.
    const char* failure;
};
const Kind RESET{"resetModules",
                 [](const std::string& host, const std::string& interface) {
                     return Args{host, interface, "EjecutarScript", "reboot"};
                 },
                 "Could not reset module"};
const Kind RESET_CAM{"resetCAMModules",
                     [](const std::string& host, const std::string&) { return Args{host, "resetCAM"}; },
                     "Could not reset CAM"};

class ModuleResetTest : public CommandsFixture {
protected:
    // The client is replaced by a recorder under root. RedesModulos lists the headend's MACs in
    // idRedMod order, and ModulosCabecera gives each MAC its Host and Interfaz. Module 1 carries
    // the identity's MAC. Row 2 holds the same MAC as row 4 but in upper case, and the tests
    // expect slot2 for it, not "second".
    void SetUp() override {
        CommandsFixture::SetUp();
        client = std::make_unique<vornal::test::RootedRecordingProgram>(root, XMLRPC_CLIENT);
        sql(vornal::DB_CONFIG_GLOBAL,
            "INSERT INTO RedesModulos (idRedMod, MAC) VALUES (1, '00:aa:00:00:00:03');"
            "INSERT INTO RedesModulos (idRedMod, MAC) VALUES (2, '00:11:22:aa:bb:cc');"
            "INSERT INTO RedesModulos (idRedMod, MAC) VALUES (3, '00:aa:00:00:00:02');");
        sql(vornal::DB_TEMP_GLOBAL,
            "INSERT INTO ModulosCabecera (idModulo, MAC, Base, Host, Interfaz) VALUES "
            "(1, '00:11:22:aa:bb:cc', 1, 'slot1', 'eth0'),"
            "(2, '00:AA:00:00:00:02', 2, 'slot2', 'eth1'),"
            "(3, '00:aa:00:00:00:03', 3, '" + injected + "', NULL),"
            "(4, '00:aa:00:00:00:02', 4, 'second', 'eth9');");
    }

    // Wraps the modules XML in a command with id 5 whose data element is the kind's.
    std::shared_ptr<Command> command(const Kind& kind, const std::string& modules) {
        return commandFrom("<command><id>5</id><data><" + std::string(kind.element) + ">" + modules + "</" +
                           kind.element + "></data></command>");
    }

    // A host holding a double quote, $( ) and backquotes. It must reach the client as one
    // unchanged argument, and no INJECTED file may appear.
    const std::string injected = "slot3\" $(touch INJECTED) `touch INJECTED2`";
    std::unique_ptr<vornal::test::RootedRecordingProgram> client;
};

// Both kinds run against the same databases. The recordings are wiped between kinds, so each
// kind's expected runs start from zero.
TEST_F(ModuleResetTest, NamedModulesAreReachedInOrderEachArgumentOneWord) {
    for (const Kind& kind : {RESET, RESET_CAM}) {
        SCOPED_TRACE(kind.element);
        ASSERT_EQ(vornal::test::runCommand("rm -rf " + shellQuote(root.path() + "/.recorded")), 0);
        client = std::make_unique<vornal::test::RootedRecordingProgram>(root, XMLRPC_CLIENT);
        // Wildcards and the escape character match only themselves.
        auto reset = command(kind, "<modules><mac>00:aa:00:00:00:03</mac><mac>00:aa:00:00:00:02</mac><mac>%</mac>"
                                   "<mac>00:aa:00:00:00:0_</mac><mac>00\\:aa:00:00:00:02</mac><mac>ff:ff</mac>"
                                   "</modules>");
        reset->run();
        // Runs follow the request order: 03 first, then 02. Row 3's NULL interface arrives as an
        // empty argument.
        EXPECT_THAT(client->runs(), ElementsAre(kind.args(injected, ""), kind.args("slot2", "eth1")));
        // Each MAC with no module, whether a wildcard, an escape or unknown, is reported once in
        // request order and causes no client run.
        EXPECT_THAT(errorTexts(*reset),
                    ElementsAre("Could not find module: %", "Could not find module: 00:aa:00:00:00:0_",
                                "Could not find module: 00\\:aa:00:00:00:02", "Could not find module: ff:ff"));

        // From here every client run exits 1.
        client->setExitStatus(1);
        // The <note> element's text is taken as a MAC too: its module is tried and fails.
        auto failing = command(kind, "<modules><mac>00:aa:00:00:00:02</mac><note>00:aa:00:00:00:03</note></modules>");
        failing->run();
        // Two runs before plus one per failing module, so a module whose client run fails is not
        // run again.
        EXPECT_EQ(client->runs().size(), 4u);
        EXPECT_THAT(errorTexts(*failing), ElementsAre(std::string(kind.failure) + ": 00:aa:00:00:00:02",
                                                      std::string(kind.failure) + ": 00:aa:00:00:00:03"));
    }
    // Neither the filesystem root nor the working directory gets the files the host text would
    // create if a shell ran it.
    EXPECT_FALSE(vornal::FileExists("/INJECTED"));
    EXPECT_FALSE(vornal::FileExists("/INJECTED2"));
    EXPECT_NE(::access("INJECTED", F_OK), 0);  // nor where the test runs
}

// With no MACs, every module in RedesModulos gets a CAM reset in idRedMod order, including the one
// with the identity's MAC (slot1).
TEST_F(ModuleResetTest, WithoutMacsEveryModuleOfTheHeadendGetsItsCamReset) {
    auto reset = command(RESET_CAM, "<modules/>");
    reset->run();
    EXPECT_THAT(errorTexts(*reset), IsEmpty());
    EXPECT_THAT(client->runs(), ElementsAre(Args{injected, "resetCAM"}, Args{"slot1", "resetCAM"},
                                            Args{"slot2", "resetCAM"}));
}

TEST_F(ModuleResetTest, NothingIsResetWhenTheModulesCannotBeKnown) {
    for (const Kind& kind : {RESET, RESET_CAM}) {
        SCOPED_TRACE(kind.element);
        auto errorsOf = [&](const std::string& modules) {
            auto reset = command(kind, modules);
            reset->run();
            return errorTexts(*reset);
        };
        // The element name is case-sensitive, so <Modules> counts as missing.
        EXPECT_THAT(errorsOf("<Modules><mac>00:aa:00:00:00:02</mac></Modules>"),
                    ElementsAre("Invalid command: Could not find 'modules' field"));

        // A table that cannot be read is not a headend without modules.
        sql(vornal::DB_CONFIG_GLOBAL, "ALTER TABLE RedesModulos RENAME TO Elsewhere");
        // A RedesModulos that cannot be read is a database error, not an empty list.
        EXPECT_THAT(errorsOf("<modules/>"), ElementsAre("Could not access database"));
        // Restored but emptied, the table means no modules and no errors.
        sql(vornal::DB_CONFIG_GLOBAL, "ALTER TABLE Elsewhere RENAME TO RedesModulos; DELETE FROM RedesModulos");
        EXPECT_THAT(errorsOf("<modules/>"), IsEmpty());

        // A lookup that fails is that module's failure alone: no retry that
        // would reset the modules before it again.
        sql(vornal::DB_TEMP_GLOBAL, "ALTER TABLE ModulosCabecera RENAME TO Elsewhere");
        // Pauses recorded before this command are skipped so only its own are compared.
        const size_t pausesBefore = pauses.size();
        EXPECT_THAT(errorsOf("<modules><mac>00:aa:00:00:00:02</mac><mac>00:aa:00:00:00:03</mac></modules>"),
                    ElementsAre(std::string(kind.failure) + ": 00:aa:00:00:00:02",
                                std::string(kind.failure) + ": 00:aa:00:00:00:03"));
        // Each module's failed lookup waits 1000, 2000 and 3000 between its tries, and the client
        // is never called for it.
        EXPECT_THAT(std::vector<long>(pauses.begin() + pausesBefore, pauses.end()),
                    ElementsAre(1000, 2000, 3000, 1000, 2000, 3000));
        sql(vornal::DB_TEMP_GLOBAL, "ALTER TABLE Elsewhere RENAME TO ModulosCabecera");

        const std::string temp = root.file(vornal::DB_TEMP_GLOBAL);
        ASSERT_EQ(std::rename(temp.c_str(), (temp + ".away").c_str()), 0);
        // A missing run-time database fails the whole command with one error.
        EXPECT_THAT(errorsOf("<modules><mac>00:aa:00:00:00:02</mac></modules>"),
                    ElementsAre("Could not access database"));
        ASSERT_EQ(std::rename((temp + ".away").c_str(), temp.c_str()), 0);
        // RedesModulos was emptied above, so a module is put back for the next kind.
        sql(vornal::DB_CONFIG_GLOBAL, "INSERT INTO RedesModulos (MAC) VALUES ('00:aa:00:00:00:02')");
    }
    // No case in either kind reached the client.
    EXPECT_THAT(client->runs(), IsEmpty());
}

TEST_F(ModuleResetTest, TheMasterStoresItsResultThenRebootsAfterTheOthers) {
    // The reboot records the queue as it finds it.
    const std::string atReboot = root.path() + "/at-reboot.json";
    root.write(REBOOT_PROGRAM, "#!/bin/sh\nsqlite3 -json " + shellQuote(queueFile()) +
                                   " 'SELECT status, result FROM RCCommand' > " + shellQuote(atReboot) +
                                   "\necho \"$#\" >> " + shellQuote(atReboot + ".args") + "\n");
    ASSERT_EQ(::chmod(root.file(REBOOT_PROGRAM).c_str(), 0755), 0);

    struct Case {
        std::string modules;
        std::vector<Args> clientRuns;
        std::vector<std::string> errors;
    };
    // With no MACs, every module except the master is reset. The master's MAC, given in upper
    // case, is recognised as the master and not sent to the client; ff:ff is reported as not
    // found.
    const Case cases[] = {
        {"<modules/>", {RESET.args(injected, ""), RESET.args("slot2", "eth1")}, {}},
        {"<modules><mac>00:11:22:AA:BB:CC</mac><mac>ff:ff</mac><mac>00:aa:00:00:00:03</mac></modules>",
         {RESET.args(injected, "")},
         {"Could not find module: ff:ff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        // The queue is emptied so the dump holds only this command's row.
        ASSERT_EQ(cliRun("DELETE FROM RCCommand"), 0);
        ASSERT_EQ(vornal::test::runCommand("rm -rf " + shellQuote(root.path() + "/.recorded") + " " +
                                           shellQuote(atReboot) + " " + shellQuote(atReboot + ".args")),
                  0);
        client = std::make_unique<vornal::test::RootedRecordingProgram>(root, XMLRPC_CLIENT);
        auto reset = command(RESET, c.modules);
        // Saving gives the run a queue row to store its result in.
        ASSERT_TRUE(reset->saveToDB());  // as the daemon keeps a command it received

        // Buffered output is flushed so the child does not write it a second time.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            reset->run();
            ::_exit(99);  // the run came back: the process was not ended
        }
        // The child must end with status 0, which means the run ended the process itself instead
        // of returning into _exit(99).
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);

        // The recordings are files under root, so the child's client runs are visible here.
        EXPECT_THAT(client->runs(), ElementsAreArray(c.clientRuns));
        std::string args;
        ASSERT_TRUE(vornal::readFILEtoString(atReboot + ".args", args));
        EXPECT_EQ(args, "0\n");  // one reboot, no argument
        std::string stored;
        ASSERT_TRUE(vornal::readFILEtoString(atReboot, stored));
        const nlohmann::json rows = nlohmann::json::parse(stored);
        ASSERT_EQ(rows.size(), 1u);
        // The row already has status 2 when the reboot runs, so the result is stored before
        // rebooting.
        EXPECT_EQ(rows[0]["status"], 2);
        // pythonReads turns the stored result text into path=value lines.
        const std::vector<std::string> result = pythonReads(root.path(), rows[0]["result"].get<std::string>());
        // The result is 1 only when no module failed.
        EXPECT_THAT(result, Contains(c.errors.empty() ? "commandResult/result=1" : "commandResult/result=0"));
        EXPECT_THAT(result, Contains("commandResult/data/resetModulesResult="));
        for (const std::string& error : c.errors) EXPECT_THAT(result, Contains("commandResult/errors/error/text=" + error));
    }
}

}  // namespace
}  // namespace remotecmd_test
