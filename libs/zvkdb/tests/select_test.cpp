// The generic select: rows of a query made into row objects by column name.
#include <memory>
#include <vector>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>
#include <zvkdb/selectRows.h>

#include "helpers.h"

using namespace vornaldb;

namespace {

TEST(SelectRows, RowsByColumnNameNullsAndFaults) {
    vornal::test::ScratchRoot root;
    const std::string path = zvkdbtest::makeFixtureDatabase(root);
    zvkdbtest::cli(path,
                   "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
                   "VALUES (257, NULL, 5000), (257, '239.1.1.1', NULL);");
    std::unique_ptr<CSqlite3> db(CSqlite3::openDb(path));

    // Columns the row class lacks are left out; the answer's order is kept.
    std::vector<tIPOut> rows;
    ASSERT_EQ(selectRows(*db, "SELECT 'x' AS Other, IP_port_dest, IP_address_dest FROM IPOut "
                              "ORDER BY idIPOut",
                         rows),
              0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].IP_address_dest.text, nullptr);
    EXPECT_STREQ(rows[0].IP_port_dest.text, "5000");
    EXPECT_FALSE(rows[0].IP_port_dest.changed);
    EXPECT_STREQ(rows[1].IP_address_dest.text, "239.1.1.1");
    EXPECT_EQ(rows[1].IP_port_dest.text, nullptr);
    EXPECT_EQ(rows[1].fk_idSalidasLogicas.text, nullptr);  // not selected

    // No row is no fault; a fault leaves the rows alone.
    EXPECT_EQ(selectRows(*db, "SELECT * FROM IPOut WHERE 0", rows), 0);
    EXPECT_EQ(rows.size(), 2u);
    zvkdbtest::LogCapture log;
    EXPECT_NE(selectRows(*db, "SELECT * FROM NoSuchTable", rows), 0);
    EXPECT_TRUE(db->fault);
    EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
