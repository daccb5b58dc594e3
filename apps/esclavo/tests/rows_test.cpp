// The controller's row operations on a module's ConfDB through the real agent
// over the simulated module: the key comes back, the row and the table marker
// are where the module's processes look for them.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <zvkdb/Tables.h>
#include <zvknet/XmlrpcClient.h>

#include "agent_fixture.h"
#include "running_agent.h"

namespace {

using namespace esclavo_test;
using namespace vornaldb;

// Runs the sqlite3 CLI in quote mode on the database file itself, bypassing the agent, so text
// comes back quoted, numbers bare and a missing value as NULL, one line per row with its columns
// separated by commas.
std::string cli(const std::string& db, const std::string& sql)
{
    std::string out;
    vornal::test::runCommand("sqlite3 -cmd '.mode quote' " + vornal::test::shellQuote(db) + " " +
                                 vornal::test::shellQuote(sql),
                             &out);
    return out;
}

TEST(RowsThroughTheAgent, InsertReadAndUpdateOneColumn)
{
    RunningAgent a;
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    vornal::XmlrpcClient client("127.0.0.1", 8087, "lo", "controlador", "1.0");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    // The module's ConfDB path under the simulated root, which the CLI reads to see what the agent
    // actually stored.
    const std::string conf = a.module.file(vornal::DB_CONFIG_LOCAL);

    tNetworkConfiguration row;
    setText(row.Interfaz, "eth1");
    row.setUseDHCPIP(0);
    setText(row.IP, "192.0.2.10");
    setText(row.Netmask, "255.255.255.0");
    // insert answers the new row's key, which must be positive; on failure the client's fault code
    // is printed.
    const int key = row.insert(&client);
    ASSERT_GT(key, 0) << client.faultCode;
    // Gateway was never set, so the row must hold NULL there rather than an empty string.
    EXPECT_EQ("'eth1','192.0.2.10','255.255.255.0',NULL\n",
              cli(conf, "SELECT Interfaz, IP, Netmask, Gateway FROM networkConfiguration WHERE "
                        "idNetworkConfiguration = " + std::to_string(key)));
    EXPECT_TRUE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "networkConfiguration"));

    // selectByInterfaz hands back a heap vector whose rows freeVector releases, so the unique_ptr
    // frees the vector and its rows on every exit; the upper-case search is expected to find the
    // lower-case row.
    std::unique_ptr<std::vector<tNetworkConfiguration*>, void (*)(std::vector<tNetworkConfiguration*>*)>
        found(tNetworkConfiguration::selectByInterfaz(&client, "ETH1"), tNetworkConfiguration::freeVector);
    ASSERT_NE(nullptr, found);
    ASSERT_EQ(1u, found->size());
    tNetworkConfiguration& back = *(*found)[0];
    EXPECT_EQ(std::to_string(key), back.idNetworkConfiguration.text);
    EXPECT_STREQ("192.0.2.10", back.IP.text);

    // update writes the whole row back, so the expected line also shows UseDHCPIP stored as 0 and
    // the earlier columns unchanged.
    setText(back.Gateway, "192.0.2.1");
    back.update(&client);
    EXPECT_FALSE(client.fault) << client.faultCode;
    EXPECT_EQ("'eth1',0,'192.0.2.10','255.255.255.0','192.0.2.1'\n",
              cli(conf, "SELECT Interfaz, UseDHCPIP, IP, Netmask, Gateway FROM networkConfiguration"));
}

}  // namespace
