// The registered TVs' public keys, fetched at the end of a turn in which the
// server answered: who is asked, what a reply does to each TV's row, and the
// replies that change nothing.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Without its database the fetch asks nothing.
TEST_F(VsecureFetchTest, NoDatabaseNoRequest) {
    ASSERT_EQ(std::remove(root.file(VSEC_DB).c_str()), 0);
    ASSERT_EQ(run("-o").code, 0);
    EXPECT_EQ(posts("status").size(), 1u);
    EXPECT_EQ(posts(ENDPOINT).size(), 0u);
}

}  // namespace
}  // namespace remoteagent_test
