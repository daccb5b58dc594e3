// Row operations of the record classes on a module's database through the
// XML-RPC client, against the Python slave peer: what travels on the wire,
// what lands in the module's SQLite file, time-outs and secrets in the log.
#include <zvknet/XmlrpcClient.h>
#include <zvkdb/Tables.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/log.h>
#include <testsupport/testsupport.h>

#include "slave_peer_process.h"

using nlohmann::json;
using namespace vornaldb;

namespace {

// Wraps a text as the ["string", text] pair in which the peer reports each parameter it received,
// so the expected lists below compare equal to the params of peer->received().
json str(const std::string& v) { return json::array({"string", v}); }

// Runs the sqlite3 command-line tool on db in quote mode, so texts come back in single quotes,
// NULL as NULL and one row per line: a row ('a', 4, NULL) reads "'a',4,NULL\n". The tool's exit
// status is ignored; only its output is returned.
std::string cli(const std::string& db, const std::string& sql) {
    std::string out;
    vornal::test::runCommand("sqlite3 -cmd '.mode quote' " + vornal::test::shellQuote(db) + " " +
                                 vornal::test::shellQuote(sql),
                             &out);
    return out;
}

// Each test gets a fresh scratch directory, a configuration database built from the schema
// program's output, a slave peer serving that file, and a client connected to the peer.
class RowsRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        confDb = root.path() + "/config_local.sqlite";
        // The schema program is named by the environment; without it setup fails rather than
        // running the tests on an empty database.
        const char* schema = std::getenv("ZVKDB_SCHEMA_PROGRAM");
        ASSERT_NE(nullptr, schema);
        ASSERT_EQ(0, vornal::test::runCommand(vornal::test::shellQuote(schema) + " | sqlite3 " +
                                              vornal::test::shellQuote(confDb)));
        // The peer is started only after confDb holds the schema, since it is handed that file.
        peer = std::make_unique<zvknet_test::SlavePeerProcess>(root.path() + "/peer", confDb);
        ASSERT_TRUE(peer->running());
        client = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer->port(), "lo",
                                                        "controlador", "1.0");
        // init must succeed before any call. dbName is set afterwards, and every call sends it as
        // its first parameter ("ConfDB" leads each expected params list).
        ASSERT_EQ(0, client->init());
        client->dbName = "ConfDB";
    }

    vornal::test::ScratchRoot root;
    std::string confDb;
    std::unique_ptr<zvknet_test::SlavePeerProcess> peer;
    std::unique_ptr<vornal::XmlrpcClient> client;
};

}  // namespace

TEST_F(RowsRemoteTest, EveryOperationKindOnTheWireAndInTheFile) {
    tVersionesModulos v;
    setText(v.Nombre, "a");
    v.setVersion(3);
    // insert returns the new key (positive on success), writes it into idVersion and clears its
    // changed flag, so the key is not sent again as a column.
    int key = v.insert(client.get());
    ASSERT_GT(key, 0);
    EXPECT_EQ(std::to_string(key), v.idVersion.text);
    EXPECT_FALSE(v.idVersion.changed);

    tVersionesModulos changed;
    // The key is set with changed false: the updates then SET only Version, and update() names the
    // row by key. With key 1 the second call reads "WHERE idVersion='1'".
    changed.setValue("idVersion", v.idVersion.text, false);
    changed.setVersion(4);
    changed.update(client.get());
    // updateWhere appends the given clause as written; updateAll sends "WHERE 1=1 ". All three
    // updates hit the same single row, so the file ends with Version 4.
    changed.updateWhere(client.get(), "WHERE Nombre = " + sqlQuote("a"));
    changed.updateAll(client.get());
    EXPECT_FALSE(client->fault);
    // MAC was never set, so the insert sent NULL for it and the column stays NULL.
    EXPECT_EQ("'a',4,NULL\n", cli(confDb, "SELECT Nombre, Version, MAC FROM VersionesModulos;"));

    // selectByNombre sends LIKE 'A', which SQLite matches case-insensitively for ASCII, so the row
    // named 'a' is found. The caller owns the vector and frees it with freeVector.
    auto* rows = tVersionesModulos::selectByNombre(client.get(), "A");
    ASSERT_NE(nullptr, rows);
    ASSERT_EQ(1u, rows->size());
    EXPECT_STREQ("4", (*rows)[0]->Version.text);
    EXPECT_EQ(nullptr, (*rows)[0]->MAC.text);
    EXPECT_FALSE((*rows)[0]->Version.changed);
    tVersionesModulos::freeVector(rows);

    tVersionesModulos::deleteWhere(client.get(), "WHERE Nombre = 'a'");
    EXPECT_EQ("0\n", cli(confDb, "SELECT count(*) FROM VersionesModulos;"));
    // With an order column and a count of 2, selectAll sends "ORDER BY Nombre limit 0,2". On the
    // empty table it gives an empty vector, not null.
    rows = tVersionesModulos::selectAll(client.get(), "Nombre", 2);
    ASSERT_NE(nullptr, rows);
    EXPECT_TRUE(rows->empty());
    tVersionesModulos::freeVector(rows);

    const std::string k = std::to_string(key);
    const std::vector<std::pair<std::string, json>> expected = {
        {"ExecQuery", json::array({str("ConfDB"), str("VersionesModulos"),
                       str("INSERT INTO VersionesModulos (Nombre, Version, MAC) VALUES ('a','3',NULL);")})},
        {"ExecQuery", json::array({str("ConfDB"), str("VersionesModulos"),
                       str("UPDATE VersionesModulos SET Version = '4' WHERE idVersion='" + k + "'")})},
        {"ExecQuery", json::array({str("ConfDB"), str("VersionesModulos"),
                       str("UPDATE VersionesModulos SET Version = '4' WHERE Nombre = 'a'")})},
        {"ExecQuery", json::array({str("ConfDB"), str("VersionesModulos"),
                       str("UPDATE VersionesModulos SET Version = '4' WHERE 1=1 ")})},
        {"GetTable", json::array({str("ConfDB"), str("SELECT * FROM VersionesModulos  WHERE Nombre LIKE 'A'")})},
        {"ExecQuery", json::array({str("ConfDB"), str("VersionesModulos"),
                       str("DELETE FROM VersionesModulos WHERE Nombre = 'a'")})},
        {"GetTable", json::array({str("ConfDB"), str("SELECT * FROM VersionesModulos  ORDER BY Nombre limit 0,2")})},
    };
    // The peer lists each call in arrival order with its method and params. The counts must match,
    // so the operations above made no calls besides these seven.
    auto received = peer->received();
    ASSERT_EQ(expected.size(), received.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].first, received[i]["method"]);
        EXPECT_EQ(expected[i].second, received[i]["params"]);
    }
}

TEST_F(RowsRemoteTest, SilentModuleTimesOutAfterTheCallTimeOut) {
    // Both methods are scripted to answer only after 6 s, so every call in this test meets the
    // client's time-out first.
    peer->script({{"ExecQuery", {{"delay_ms", 6000}}}, {"GetTable", {{"delay_ms", 6000}}}});
    tVersionesModulos v;
    // The key is marked changed; after the failed insert it still reads "5" and is still marked,
    // so a failed insert leaves the record as it was.
    v.setValue("idVersion", "5", true);
    setText(v.Nombre, "a");

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, v.insert(client.get()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(client->fault);
    EXPECT_EQ(-505, client->faultCode);
    EXPECT_GT(seconds, 4.0);
    EXPECT_LT(seconds, 5.9);  // before the module would have answered
    EXPECT_STREQ("5", v.idVersion.text);
    EXPECT_TRUE(v.idVersion.changed);

    // The next call goes out on a fresh connection. selectAll times out the same way and gives
    // null rather than an empty vector.
    client->resetConn();
    EXPECT_EQ(nullptr, tVersionesModulos::selectAll(client.get()));
    EXPECT_EQ(-505, client->faultCode);
}

TEST_F(RowsRemoteTest, KeysOfAScramblingInsertStayOutOfTheLog) {
    std::mutex m;
    std::vector<std::string> lines;
    // lines is filled under m and is read under m again once the capture is cleared.
    vornal::setLogCapture([&](int, const std::string& line) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(line);
    });
    tScramblingKeys keys;
    setText(keys.System, "CSA");
    setText(keys.Odd, "0011223344556677");
    setText(keys.Even, "8899AABBCCDDEEFF");
    setText(keys.K_Shared, "0123456789ABCDEF");
    EXPECT_GT(keys.insert(client.get()), 0);
    // The next ExecQuery is answered with the pair (19, 0) instead of running. insert takes this
    // as a refusal and returns -1.
    peer->script({{"ExecQuery", {{"reply", json::array({json::array({"i4", 19}), json::array({"i4", 0})})}}}});
    EXPECT_EQ(-1, keys.insert(client.get()));  // a refused insert is logged too
    vornal::setLogCapture({});

    // Only the first insert reaches the file, and it stores the Odd text exactly as it was sent.
    EXPECT_EQ("'0011223344556677'\n", cli(confDb, "SELECT Odd FROM ScramblingKeys;"));
    std::lock_guard<std::mutex> l(m);
    // No captured line may hold any of the three key texts, whether it was logged by the accepted
    // insert or by the refused one.
    for (const std::string& line : lines)
        for (const char* secret : {"0011223344556677", "8899AABBCCDDEEFF", "0123456789ABCDEF"})
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}
