// The registered TVs' public keys, fetched at the end of a turn in which the
// server answered: who is asked, what a reply does to each TV's row, and the
// replies that change nothing.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <remotecmd/commands/VsecureCamList.h>
#include <testsupport/testsupport.h>

#include "agent_fixture.h"

using ::testing::ElementsAre;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remoteagent_test {
namespace {

const char VSEC_DB[] = "/vornal/DB/vsec_global.sqlite";
const char ENDPOINT[] = "getVsecureCAMPublicKey";

class VsecureFetchTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                             shellQuote(root.file(VSEC_DB))),
                  0);
        activate(server->base());
    }

    // A TV: its id, its key ("NULL" for none), its misses and its error flag.
    void addTv(const std::string& id, const std::string& key, int misses = 0, int error = 0) {
        sql(VSEC_DB, "INSERT INTO VSecure(Fabricante, idCliente, K_Publica, Reintentos, Error) VALUES ('P', '" + id +
                         "', " + (key == "NULL" ? key : "'" + key + "'") + ", " + std::to_string(misses) + ", " +
                         std::to_string(error) + ")");
    }
    std::string rows() { return json(VSEC_DB, "SELECT idCliente, K_Publica, Reintentos, Error FROM VSecure"); }
    static std::string row(const std::string& id, const std::string& key, int misses, int error) {
        return "{\"idCliente\":\"" + id + "\",\"K_Publica\":" + (key == "NULL" ? "null" : "\"" + key + "\"") +
               ",\"Reintentos\":" + std::to_string(misses) + ",\"Error\":" + std::to_string(error) + "}";
    }
    static std::string table(const std::vector<std::string>& entries) {
        std::string text = "[";
        for (const std::string& entry : entries) text += (text.size() > 1 ? ",\n" : "") + entry;
        return text + "]\n";
    }
    // The TV ids one request asked for, as python3 reads it.
    std::vector<std::string> askedFor(const nlohmann::json& request) {
        std::vector<std::string> ids;
        for (const std::string& line : remotecmd_test::pythonReads(root.path(), request["body"])) {
            const std::string prefix = "getVsecureCAMPublicKey/list/cam/serialNumber=";
            if (line.rfind(prefix, 0) == 0) ids.push_back(line.substr(prefix.size()));
        }
        return ids;
    }
    void reply(const nlohmann::json& answer) { server->script({{ENDPOINT, answer}}); }

    // Whether another connection can take the write lock at once: the
    // sqlite3 CLI waits for no lock.
    std::string anotherWriter() {
        std::string out;
        const int code =
            runCommand("sqlite3 " + shellQuote(root.file(VSEC_DB)) + " 'BEGIN IMMEDIATE; ROLLBACK;' 2>&1", &out);
        return std::to_string(code) + " " + out;
    }
    // The processor time (user and system) of the processes this test
    // started and saw end: a turn's cost, however loaded the machine is.
    static std::chrono::microseconds processorTime() {
        struct rusage usage {};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    // The write transactions committed to the database so far: the file
    // change counter of its header (bytes 24-27, big-endian), read by python3.
    long commits() {
        std::string out;
        EXPECT_EQ(runCommand(shellQuote(vornal::test::python()) +
                                 " -c 'import sys; print(int.from_bytes(open(sys.argv[1], \"rb\").read(28)[24:28], "
                                 "\"big\"))' " +
                                 shellQuote(root.file(VSEC_DB)),
                             &out),
                  0);
        return std::strtol(out.c_str(), nullptr, 10);
    }
};

// A TV with a key and one given up are not asked for; the key that comes
// over several lines is stored without white space; then nobody is asked.
TEST_F(VsecureFetchTest, OnlyTvsWithoutAKeyAreAskedAndAKeyIsStoredWithoutWhiteSpace) {
    addTv("TV1", "c0ffee");
    addTv("TV2", "", 0, 1);
    addTv("TV3", "NULL", 2);
    reply({{"body", "<getVsecureCAMPublicKeyReply><list><cam><serialNumber>TV3</serialNumber>"
                    "<publicKey>\n  a1b2c3\n\td4e5 f6\r\n</publicKey></cam></list></getVsecureCAMPublicKeyReply>"}});
    ASSERT_EQ(run("-o").code, 0);

    const auto requests = posts(ENDPOINT);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"],
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<getVsecureCAMPublicKey>\n\t<id>zvnslot0</id>\n"
              "\t<mac>00:11:22:aa:bb:cc</mac>\n\t<serialNumber>SN0001</serialNumber>\n\t<list>\n\t\t<cam>\n"
              "\t\t\t<serialNumber>TV3</serialNumber>\n\t\t</cam>\n\t</list>\n</getVsecureCAMPublicKey>\n\n");
    EXPECT_THAT(askedFor(requests[0]), ElementsAre("TV3"));
    EXPECT_EQ(rows(), table({row("TV1", "c0ffee", 0, 0), row("TV2", "", 0, 1), row("TV3", "a1b2c3d4e5f6", 0, 0)}));

    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(posts(ENDPOINT).size(), 1u) << "no TV left without a key: no request";
}

// Every rule of a reply at once: a key, an empty key, a TV listed twice, an
// entry without a key or without an id, a TV left out; the root's name in
// capitals is accepted.
TEST_F(VsecureFetchTest, WhatAReplyDoesToEachTv) {
    for (const char* id : {"A", "B", "C", "D", "E"}) addTv(id, "NULL");
    reply({{"body", "<GETVSECURECAMPUBLICKEYREPLY><list>"
                    "<cam><publicKey>0a</publicKey><serialNumber>A</serialNumber></cam>"
                    "<cam><serialNumber>B</serialNumber><publicKey/></cam>"
                    "<cam><serialNumber>C</serialNumber><publicKey>01</publicKey></cam>"
                    "<cam><serialNumber>C</serialNumber><publicKey>02</publicKey></cam>"
                    "<cam><serialNumber>D</serialNumber></cam>"
                    "<cam><publicKey>03</publicKey></cam>"
                    "<cam><serialNumber></serialNumber><publicKey>04</publicKey></cam>"
                    "</list></GETVSECURECAMPUBLICKEYREPLY>"}});
    ASSERT_EQ(run("-o").code, 0);
    ASSERT_EQ(posts(ENDPOINT).size(), 1u);
    EXPECT_THAT(askedFor(posts(ENDPOINT)[0]), ElementsAre("A", "B", "C", "D", "E"));
    EXPECT_EQ(rows(), table({row("A", "0a", 0, 0), row("B", "NULL", 0, 1), row("C", "02", 0, 0),
                             row("D", "NULL", 1, 0), row("E", "NULL", 1, 0)}));
}

// Left out of three well-formed replies, a TV is given up and never asked
// again.
TEST_F(VsecureFetchTest, ATvLeftOutThreeTimesIsGivenUp) {
    addTv("TV9", "NULL");
    reply({{"body", "<getVsecureCAMPublicKeyReply><list/></getVsecureCAMPublicKeyReply>"}});
    std::vector<std::string> after;
    for (int turn = 0; turn < 4; ++turn) {
        ASSERT_EQ(run("-o").code, 0);
        after.push_back(rows());
    }
    EXPECT_THAT(after, ElementsAre(table({row("TV9", "NULL", 1, 0)}), table({row("TV9", "NULL", 2, 0)}),
                                   table({row("TV9", "NULL", 0, 1)}), table({row("TV9", "NULL", 0, 1)})));
    EXPECT_EQ(posts(ENDPOINT).size(), 3u) << "not asked after it was given up";
}

// A failed request or a reply that cannot be used counts no miss: an outage
// never gives a TV up.
TEST_F(VsecureFetchTest, AFailedRequestOrAnUnusableReplyChangesNoRow) {
    addTv("TV5", "NULL", 2);
    const std::string before = rows();
    const nlohmann::json answers[] = {
        {{"code", 500}},
        {{"body", ""}},
        {{"body", "<getVsecureCAMPublicKeyReply><list>"}},
        {{"body", "<otherReply><list/></otherReply>"}},
        {{"body", "<getVsecureCAMPublicKeyReply/>"}},
        {{"body", "<getVsecureCAMPublicKeyReply><List/></getVsecureCAMPublicKeyReply>"}},
    };
    size_t asked = 0;
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        reply(answer);
        ASSERT_EQ(run("-o").code, 0);
        EXPECT_EQ(posts(ENDPOINT).size(), ++asked);
        EXPECT_EQ(rows(), before);
    }
}

// A large hotel's TVs: 10,000 stored (the first 1,000 without a key), a
// partial list of 5,000 (500 of the stored TVs without a key, named in
// another letter case, with a key; 4,500 new), then the turns whose replies
// name none of the 5,000 TVs still without a key.  Each turn writes in one
// transaction for the list and one for the fetch (not one per TV), costs
// seconds of processor time, not minutes (a loose bound on what the turn's
// processes spent, so that the machine's other work does not count), and
// leaves the database to other writers.
TEST_F(VsecureFetchTest, AHotelsListAndTheTurnsAfterItTakeSeconds) {
    sql(VSEC_DB, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                 "INSERT INTO VSecure(Fabricante, idCliente, K_Publica, Reintentos, Error) "
                 "SELECT 'P', printf('TV%05d', i), CASE WHEN i < 1000 THEN NULL ELSE printf('cd%0510d', i) END, 0, 0 "
                 "FROM n");
    root.write(vornal_remote_control::VSECURE_KEY_GENERATOR, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(root.file(vornal_remote_control::VSECURE_KEY_GENERATOR).c_str(), 0755), 0);
    std::string list;
    char cam[96];
    for (int i = 0; i < 500; ++i) {
        std::snprintf(cam, sizeof cam,
                      "<cam><serialNumber>tv%05d</serialNumber><publicKey>ab%05d</publicKey></cam>", i, i);
        list += cam;
    }
    for (int i = 500; i < 5000; ++i) {
        std::snprintf(cam, sizeof cam, "<cam><serialNumber>NEW%05d</serialNumber></cam>", i);
        list += cam;
    }
    server->script({{"status", {{{"body", "<statusReply><commands><command><id>31</id><data><setVsecureCAMList>"
                                          "<partialList>1</partialList><list>" + list +
                                          "</list></setVsecureCAMList></data></command></commands></statusReply>"}},
                                {{"body", ""}}}},
                    {ENDPOINT, {{"body", "<getVsecureCAMPublicKeyReply><list/></getVsecureCAMPublicKeyReply>"}}}});

    const std::string counts =
        "SELECT count(*) AS tvs, sum(K_Publica LIKE 'ab%') AS keys, sum(idCliente GLOB 'tv*') AS renamed, "
        "sum(Reintentos = 1) AS once, sum(Reintentos = 2) AS twice, sum(Error = 1) AS given_up FROM VSecure";
    const char* const after[] = {
        R"([{"tvs":14500,"keys":500,"renamed":500,"once":5000,"twice":0,"given_up":0}])",
        R"([{"tvs":14500,"keys":500,"renamed":500,"once":0,"twice":5000,"given_up":0}])",
        R"([{"tvs":14500,"keys":500,"renamed":500,"once":0,"twice":0,"given_up":5000}])",
    };
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn + 1));
        const long committed = commits();
        const auto spent = processorTime();
        const ProgramRun r = run("-o");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_LT(processorTime() - spent, std::chrono::seconds(10));
        EXPECT_EQ(commits() - committed, turn == 0 ? 2 : 1);
        EXPECT_EQ(json(VSEC_DB, counts), std::string(after[turn]) + "\n");
        EXPECT_EQ(anotherWriter(), "0 ");
        ASSERT_EQ(posts(ENDPOINT).size(), static_cast<size_t>(turn + 1));
        EXPECT_EQ(askedFor(posts(ENDPOINT)[turn]).size(), 5000u);
    }
    ASSERT_EQ(posts("commandResult").size(), 1u);
    for (const std::string& line : remotecmd_test::pythonReads(root.path(), posts("commandResult")[0]["body"]))
        EXPECT_EQ(line.rfind("commandResult/errors/", 0), std::string::npos) << line;
}

// A write the database refuses in the middle of a reply's rows leaves every
// row as it was (the next turn asks again), and the database free.
TEST_F(VsecureFetchTest, ARefusedWriteLeavesEveryRowAsItWas) {
    for (const char* id : {"A", "B", "C"}) addTv(id, "NULL", 1);
    reply({{"body", "<getVsecureCAMPublicKeyReply><list>"
                    "<cam><serialNumber>A</serialNumber><publicKey>0a</publicKey></cam>"
                    "<cam><serialNumber>B</serialNumber><publicKey>0b</publicKey></cam>"
                    "<cam><serialNumber>C</serialNumber><publicKey>0c</publicKey></cam>"
                    "</list></getVsecureCAMPublicKeyReply>"}});
    const std::string before = rows();
    sql(VSEC_DB, "CREATE TRIGGER refuse BEFORE UPDATE ON VSecure WHEN NEW.idCliente = 'B' "
                 "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(anotherWriter(), "0 ");

    sql(VSEC_DB, "DROP TRIGGER refuse");
    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(rows(), table({row("A", "0a", 0, 0), row("B", "0b", 0, 0), row("C", "0c", 0, 0)}));
}

// Without its database the fetch asks nothing.
TEST_F(VsecureFetchTest, NoDatabaseNoRequest) {
    ASSERT_EQ(std::remove(root.file(VSEC_DB).c_str()), 0);
    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(posts("status").size(), 1u);
    EXPECT_EQ(posts(ENDPOINT).size(), 0u);
}

}  // namespace
}  // namespace remoteagent_test
