// The password change as the sqlite3 CLI sees the accounts, and the client
// certificate renewed against the server stand-in, checked with the openssl
// CLI.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <remotecmd/commands/Credentials.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

#include "commands_fixture.h"
#include "transport_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

class PasswordTest : public CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // Rows 2 and 3 have names that differ only in letter case, so a change for "admin" that
        // also touched row 3 shows up when the whole table is compared as JSON.
        sql(vornal::DB_CONFIG_LOCAL,
            "INSERT INTO usuario VALUES (1, 'installer', 'inst', 2, 0, 's1', 1);"
            "INSERT INTO usuario VALUES (2, 'admin', 'old', 1, 0, 's2', 1);"
            "INSERT INTO usuario VALUES (3, 'ADMIN', 'other', 1, 1, 's3', 0);");
    }

    std::vector<std::string> change(const std::string& fields) {
        // Builds a command with id 4 whose data holds one changePassword element around the given
        // fields, runs it and returns its error texts, so an empty vector means the change went
        // through.
        auto command = commandFrom("<command><id>4</id><data><changePassword>" + fields +
                                   "</changePassword></data></command>");
        command->run();
        return errorTexts(*command);
    }

    // Reads every column of every row in idUsuario order, so one string comparison covers the
    // whole table, including rows that must stay as they were.
    std::string accounts() { return json(vornal::DB_CONFIG_LOCAL, "SELECT * FROM usuario ORDER BY idUsuario"); }

    // Expected table text after admin's password changes: the current JSON with its first
    // "clave":"old" swapped for the new value. nlohmann's dump escapes the quote characters the
    // same way a JSON string needs. If "old" is absent, find returns npos and replace throws
    // std::out_of_range.
    std::string accountsWith(const std::string& adminPassword) {
        std::string expected = accounts();
        const std::string old = "\"clave\":\"old\"";
        expected.replace(expected.find(old), old.size(), "\"clave\":" + nlohmann::json(adminPassword).dump());
        return expected;
    }
};

TEST_F(PasswordTest, OnlyTheFirstMatchingAccountChangesAndThePasswordIsNeverLogged) {
    conf_log = 0xffffffff;
    // The password holds a single quote, a double quote, a space, <, & and >. The request below
    // carries these as XML entities, so the stored value shows that the entities were decoded and
    // that the SQL statement quoted the single quote.
    const std::string password = "n3w'P4ss \"<&>\"";
    const std::string expected = accountsWith(password);
    EXPECT_THAT(change("<username>admin</username><password>n3w&apos;P4ss &quot;&lt;&amp;&gt;&quot;</password>"),
                IsEmpty());
    EXPECT_EQ(accounts(), expected);

    bool statementShown = false;
    // No logged line may contain the password's "n3w" prefix, and the UPDATE statement must be
    // logged at least once with '***' in its place.
    for (const auto& line : logged) {
        EXPECT_EQ(line.text.find("n3w"), std::string::npos) << line.text;
        if (line.text.find("UPDATE usuario SET") != std::string::npos) {
            statementShown = true;
            EXPECT_THAT(line.text, HasSubstr("'***'"));
        }
    }
    EXPECT_TRUE(statementShown);

    // The same password again writes nothing: an update would be refused.
    sql(vornal::DB_CONFIG_LOCAL,
        "CREATE TRIGGER frozen BEFORE UPDATE ON usuario BEGIN SELECT RAISE(FAIL, 'frozen'); END;");
    EXPECT_THAT(change("<username>admin</username><password>n3w&apos;P4ss &quot;&lt;&amp;&gt;&quot;</password>"),
                IsEmpty());
    // Still equal to the table after the first change, so the second request succeeded without any
    // UPDATE reaching the trigger.
    EXPECT_EQ(accounts(), expected);
}

TEST_F(PasswordTest, RequestsThatNameNoAccountOrNoUsablePasswordChangeNothing) {
    const std::string before = accounts();
    struct Case {
        std::string fields;
        std::vector<std::string> errors;
    };
    // "Admin" matches neither "admin" nor "ADMIN", so the lookup is exact. <Password> is not taken
    // for <password>, because element names are matched with their case. An empty password and one
    // containing '%' are refused with their own texts.
    const Case cases[] = {
        {"<username>Admin</username><password>x</password>", {"Invalid username: Admin"}},
        {"<username>root</username>", {"Invalid username: root"}},  // the name is looked at first
        {"<password>x</password>", {"Invalid command: No 'username' field found"}},
        {"<username>admin</username>", {"Invalid command: No 'password' field found"}},
        {"<username>admin</username><password/>", {"Invalid password"}},
        {"<username>admin</username><password>50%off</password>", {"Invalid password: '%' not allowed"}},
        {"<username>admin</username><Password>x</Password>", {"Invalid command: No 'password' field found"}},
    };
    // ElementsAreArray compares the whole error list in order, so an extra or missing error fails
    // the case. The streamed fields name the failing request.
    for (const Case& c : cases) EXPECT_THAT(change(c.fields), ::testing::ElementsAreArray(c.errors)) << c.fields;
    // A single comparison after all the cases shows that none of the refused requests wrote
    // anything.
    EXPECT_EQ(accounts(), before);

    // With the installer row gone, a well-formed request for that name reaches the lookup and gets
    // "User not found" rather than a field error.
    sql(vornal::DB_CONFIG_LOCAL, "DELETE FROM usuario WHERE usuario = 'installer'");
    EXPECT_THAT(change("<username>installer</username><password>x</password>"),
                ElementsAre("Invalid username: User not found"));
}

TEST_F(PasswordTest, AnAccountTableOutOfReachIsADatabaseError) {
    // Not "User not found": the run is made again.
    sql(vornal::DB_CONFIG_LOCAL, "ALTER TABLE usuario RENAME TO elsewhere");
    // A renamed table makes the query itself fail, which is reported as a database error and not
    // as a missing user.
    EXPECT_THAT(change("<username>admin</username><password>x</password>"), ElementsAre("Could not access database"));
    // Renamed back so the trigger and the rollback check below work on the real table.
    sql(vornal::DB_CONFIG_LOCAL, "ALTER TABLE elsewhere RENAME TO usuario");

    // An update that fails is rolled back.
    sql(vornal::DB_CONFIG_LOCAL,
        "CREATE TRIGGER frozen BEFORE UPDATE ON usuario BEGIN SELECT RAISE(FAIL, 'frozen'); END;");
    // Taken after the trigger exists and before the failing update, so equality afterwards shows
    // that nothing of the failed change was kept.
    const std::string before = accounts();
    EXPECT_THAT(change("<username>admin</username><password>x</password>"), ElementsAre("Could not access database"));
    EXPECT_EQ(accounts(), before);

    // ASSERT because the last expectation only means something once the database file is gone.
    ASSERT_TRUE(vornal::DeleteFile(vornal::DB_CONFIG_LOCAL));
    EXPECT_THAT(change("<username>admin</username><password>x</password>"), ElementsAre("Could not access database"));
}

// Runs the certificate renewal against the scripted server. SetUp keeps the starting client
// certificate in current, and the test stops if it cannot be read.
class CertificateTest : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        ASSERT_TRUE(vornal::readFILEtoString(CLIENT_CERTIFICATE, current));
    }

    std::string file(const std::string& path) {
        std::string text;
        // Returns "(none)" for an unreadable file, so a comparison with certificate text fails
        // with a readable value.
        return vornal::readFILEtoString(path, text) ? text : "(none)";
    }

    // A certificate of the test CA for the unit's own key (from its CSR).
    std::string signedForUnit() {
        const std::string out = root.path() + "/renewed.crt";
        // The openssl CLI signs the unit's own CSR with the certificate fixture's CA key and
        // discards stderr. A failure is only an EXPECT, so the test goes on, and a missing output
        // file reads back as an empty string.
        EXPECT_EQ(runCommand("openssl x509 -req -in " + shellQuote(root.file(CLIENT_CSR)) + " -CA " +
                             shellQuote(certificates->server("ca.crt")) + " -CAkey " +
                             shellQuote(certificates->server("ca.key")) +
                             " -set_serial 0x5151 -days 30 -out " + shellQuote(out) + " 2>/dev/null"),
                  0);
        std::string pem;
        std::ifstream in(out);
        pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return pem;
    }

    std::string serverPem(const std::string& name) {
        std::ifstream in(certificates->server(name));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Scripts the signCSR reply and clears what the server has received, so signRequests counts
    // only the requests from this run. It then runs a command with id 6 and returns its errors.
    std::vector<std::string> renew(const nlohmann::json& reply) {
        server->script({{"signCSR", reply}});
        server->clearReceived();
        auto command =
            commandFrom("<command><id>6</id><data><regenerateSSLCertificate/></data></command>");
        command->run();
        return remotecmd_test::errorTexts(root.path(), *command);
    }

    // Keeps only the received requests whose path is /signCSR.
    std::vector<nlohmann::json> signRequests() {
        std::vector<nlohmann::json> requests;
        for (const auto& request : server->received())
            if (request["path"] == "/signCSR") requests.push_back(request);
        return requests;
    }

    // What the openssl CLI prints for a public key.
    std::string publicKey(const std::string& command) {
        std::string out;
        EXPECT_EQ(runCommand(command, &out), 0) << command;
        return out;
    }

    std::string current;  // the client certificate the unit starts with
};

TEST_F(CertificateTest, ACertificateForTheUnitsKeyReplacesTheCurrentOne) {
    // Signed over the unit's existing CSR, so its public key matches the key the unit already has.
    const std::string renewed = signedForUnit();
    ASSERT_THAT(renewed, HasSubstr("BEGIN CERTIFICATE"));
    // The installation may keep its key elsewhere behind a link.
    const std::string key = root.file(CLIENT_KEY);
    const std::string keptKey = root.file("/vornal/keys/unit.key");
    ASSERT_EQ(std::rename(key.c_str(), keptKey.c_str()), 0);
    ASSERT_EQ(::symlink(keptKey.c_str(), key.c_str()), 0);
    // The top element's letter case does not matter.
    EXPECT_THAT(renew({{"body", "<?xml version=\"1.0\"?>\n<SIGNCSRREPLY><other/><crt>" + renewed +
                                    "</crt></SIGNCSRREPLY>"}}),
                IsEmpty());

    const auto requests = signRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // The request body is written to a file so the Python command below can parse it.
    const std::string body = root.path() + "/signCSR.xml";
    std::ofstream(body, std::ios::binary) << requests[0]["body"].get<std::string>();
    // The body must carry the unit's id, mac and serialNumber under signCSR. IsSupersetOf allows
    // other fields as well.
    EXPECT_THAT(pythonReads(root.path(), requests[0]["body"].get<std::string>()),
                ::testing::IsSupersetOf({"signCSR/id=zvnslot0", "signCSR/mac=00:11:22:aa:bb:cc",
                                         "signCSR/serialNumber=SN0001"}));
    std::string csr;
    // Python's ElementTree decodes any XML escaping in the csr element, so the comparison below
    // checks that the text sent is the CSR file byte for byte.
    EXPECT_EQ(runCommand(shellQuote(vornal::test::python()) +
                             " -c 'import sys, xml.etree.ElementTree as E; "
                             "sys.stdout.write(E.parse(sys.argv[1]).getroot().find(\"csr\").text)' " +
                             shellQuote(body),
                         &csr),
              0);
    EXPECT_EQ(csr, file(CLIENT_CSR));

    EXPECT_EQ(file(CLIENT_CERTIFICATE), renewed);
    EXPECT_EQ(file(CLIENT_CERTIFICATE_BACKUP), current);
    EXPECT_FALSE(vornal::FileExists(CLIENT_CERTIFICATE_NEW));
    // The public key printed from the installed certificate must equal the one derived from the
    // key file. Since CLIENT_KEY is now a link, this is read through it.
    EXPECT_EQ(publicKey("openssl x509 -noout -pubkey -in " + shellQuote(root.file(CLIENT_CERTIFICATE))),
              publicKey("openssl pkey -pubout -in " + shellQuote(root.file(CLIENT_KEY))));

    // The renewed certificate is the one the next request shows.
    EXPECT_THAT(renew({{"body", "<signCSRReply/>"}}), ElementsAre(HasSubstr("Could not find 'signCSRReply/crt'")));
    // renew cleared the received list, so a count of 1 means this second request reached the
    // server.
    EXPECT_EQ(signRequests().size(), 1u);
}

TEST_F(CertificateTest, ARefusedReplyLeavesTheCurrentCertificate) {
    const std::string sign = "Error requesting signature of CSR: ";
    struct Case {
        const char* name;
        nlohmann::json reply;
        std::string error;
    };
    // Failures while fetching or parsing the reply carry the "Error requesting signature of CSR: "
    // prefix, while rejected certificate contents give "Invalid CRT received" without it. A 500
    // fails even with a parsable body. The "no crt" case holds a real certificate for the unit's
    // key, so only the <CRT> spelling refuses it. The server certificate from the same CA is
    // refused because its key is not the unit's.
    const Case cases[] = {
        {"server error", {{"code", 500}, {"body", "<signCSRReply/>"}}, sign + "Error obtaining SSL certificate"},
        {"empty", {{"body", ""}}, sign + "Could not parse 'signCSRReply'"},
        {"not XML", {{"body", "certificate follows"}}, sign + "Could not parse 'signCSRReply'"},
        {"unfinished", {{"body", "<signCSRReply><crt>"}}, sign + "Could not parse 'signCSRReply'"},
        {"another element", {{"body", "<statusReply><crt>x</crt></statusReply>"}},
         sign + "Could not find 'signCSRReply' element"},
        {"no crt", {{"body", "<signCSRReply><CRT>" + signedForUnit() + "</CRT></signCSRReply>"}},
         sign + "Could not find 'signCSRReply/crt' element"},
        {"empty crt", {{"body", "<signCSRReply><crt/></signCSRReply>"}}, "Invalid CRT received"},
        {"not a certificate",
         {{"body", "<signCSRReply><crt>-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</crt>"
                   "</signCSRReply>"}},
         "Invalid CRT received"},
        {"another key, same CA", {{"body", "<signCSRReply><crt>" + serverPem("server.crt") + "</crt></signCSRReply>"}},
         "Invalid CRT received"},
        {"another key, another CA",
         {{"body", "<signCSRReply><crt>" + serverPem("untrusted-client.crt") + "</crt></signCSRReply>"}},
         "Invalid CRT received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(renew(c.reply), ElementsAre(c.error));
        // Each refused reply still comes from exactly one sign request.
        EXPECT_EQ(signRequests().size(), 1u);
        EXPECT_EQ(file(CLIENT_CERTIFICATE), current);
        // No backup exists after any refusal, so the current certificate is never moved for a
        // reply that fails.
        EXPECT_FALSE(vornal::FileExists(CLIENT_CERTIFICATE_BACKUP));
    }

    // A new certificate is not written through a link.
    root.write("/elsewhere", "kept");
    ASSERT_TRUE(vornal::DeleteFile(CLIENT_CERTIFICATE_NEW));  // a rejected one is left there
    // With a link at the new-certificate path, even a good reply must not be written through it.
    // The link's target keeps its text and the current certificate stays.
    ASSERT_EQ(::symlink(root.file("/elsewhere").c_str(), root.file(CLIENT_CERTIFICATE_NEW).c_str()), 0);
    EXPECT_THAT(renew({{"body", "<signCSRReply><crt>" + signedForUnit() + "</crt></signCSRReply>"}}),
                ElementsAre("Could not save CRT"));
    EXPECT_EQ(file("/elsewhere"), "kept");
    EXPECT_EQ(file(CLIENT_CERTIFICATE), current);
}

TEST_F(CertificateTest, WithoutASigningRequestNothingIsSent) {
    // Casting both values gives the braced list the element type const char*. The empty string
    // leaves an empty CSR file, and nullptr deletes the file altogether.
    for (const char* content : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (content != nullptr)
            root.write(CLIENT_CSR, content);
        else
            ASSERT_TRUE(vornal::DeleteFile(CLIENT_CSR));
        EXPECT_THAT(renew({{"body", "<signCSRReply><crt>x</crt></signCSRReply>"}}),
                    ElementsAre("Error generating CSR"));
        // In both cases the command fails before any sign request is sent.
        EXPECT_THAT(signRequests(), IsEmpty());
    }
}

TEST_F(CertificateTest, AReplacementThatCannotBeMadeKeepsWhatItCan) {
    // Constructed directly so replaceCRT runs on the files alone, without any request. The same
    // object serves both steps below.
    CmdRegenerateSSLCertificate command(nullptr);
    // No current certificate: nothing moves, the new one waits.
    ASSERT_TRUE(vornal::DeleteFile(CLIENT_CERTIFICATE));
    root.write(CLIENT_CERTIFICATE_NEW, "new");
    // Returns false when there is no current certificate to move.
    EXPECT_FALSE(command.replaceCRT());
    EXPECT_EQ(file(CLIENT_CERTIFICATE_NEW), "new");
    EXPECT_FALSE(vornal::FileExists(CLIENT_CERTIFICATE));
    EXPECT_FALSE(vornal::FileExists(CLIENT_CERTIFICATE_BACKUP));

    // No new one: the current one is put back.
    root.write(CLIENT_CERTIFICATE, current);
    ASSERT_TRUE(vornal::DeleteFile(CLIENT_CERTIFICATE_NEW));
    // Here the new file is missing, so the replacement fails after the backup step and the current
    // certificate is put back.
    EXPECT_FALSE(command.replaceCRT());
    EXPECT_EQ(file(CLIENT_CERTIFICATE), current);
    // Both messages must be among the logged lines, in any order.
    EXPECT_THAT(loggedTexts(), ::testing::IsSupersetOf({"Could not backup certificate",
                                                        "Could not replace certificate, restoring old certificate"}));
}

}  // namespace
}  // namespace remotecmd_test
