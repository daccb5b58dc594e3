// The table descriptors against the documented tables, and every table's
// INSERT and UPDATE run on a database made by the CREATE generator and read
// back by the sqlite3 command-line tool.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/Schema.h>
#include <zvkdb/Tables.h>

#include "helpers.h"

using namespace vornaldb;

namespace {

// One table of the fixture file: its name, class, declared column count and its column lines in
// order.
struct DocumentedTable {
    std::string name;
    std::string className;
    int columns = 0;
    std::vector<std::pair<std::string, std::string>> cols;  // name, kind
};

// Blank lines and lines starting with # are skipped. A "table name class count" line starts a
// table. Every other line is "index name kind", where index must equal the column's position
// within the current table, so column lines must follow their table line.
std::vector<DocumentedTable> readDocumentedTables() {
    std::ifstream in(zvkdbtest::env("ZVKDB_SCHEMA_FIXTURE"));
    EXPECT_TRUE(in.good());
    std::vector<DocumentedTable> tables;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "table") {
            tables.emplace_back();
            words >> tables.back().name >> tables.back().className >> tables.back().columns;
        } else {
            std::string name, kind;
            words >> name >> kind;
            EXPECT_FALSE(tables.empty());
            EXPECT_EQ(std::to_string(tables.back().cols.size()), first) << line;
            tables.back().cols.push_back({name, kind});
        }
    }
    return tables;
}

// The value that a fully set row holds in column i.
std::string sampleValue(const TableSchema& t, int i) {
    // Integer column i holds 100 * i + 7, so column 2 holds 207. Text column i holds "O'Brien i",
    // whose quote tests escaping.
    if (t.info[i].type == COLUMN_INTEGER) return std::to_string(100 * i + 7);
    return "O'Brien " + std::to_string(i);
}

// Column i of such a row as the command-line tool prints it in quote mode.
std::string quoted(const TableSchema& t, int i, const std::string& value) {
    // Text goes in single quotes with each ' doubled, so "O'Brien 2" becomes 'O''Brien 2'.
    // Integers are printed bare.
    if (t.info[i].type == COLUMN_INTEGER) return value;
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TEST(Schema, DescriptorsMatchTheDocumentedTables) {
    std::vector<DocumentedTable> documented = readDocumentedTables();
    // 63 tables with 622 columns in all, in the fixture and in the descriptors alike.
    ASSERT_EQ(63u, documented.size());
    size_t documentedColumns = 0;
    for (const DocumentedTable& d : documented) {
        ASSERT_EQ(static_cast<size_t>(d.columns), d.cols.size()) << d.name;
        documentedColumns += d.cols.size();
    }
    EXPECT_EQ(622u, documentedColumns);

    const std::vector<TableSchema>& tables = schemaTables();
    EXPECT_EQ(documented.size(), tables.size());
    int columns = 0;
    for (const TableSchema& t : tables) columns += t.nInfo;
    EXPECT_EQ(622, columns);

    for (const DocumentedTable& d : documented) {
        SCOPED_TRACE(d.name);
        const TableSchema* t = findTable(d.name);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(d.className, t->className);
        ASSERT_EQ(d.columns, t->nInfo);
        // A row built from the descriptor reports the same name, descriptor and column count.
        std::unique_ptr<CInfoPars> row = t->newRow();
        EXPECT_EQ(d.name, row->getTableName());
        EXPECT_EQ(t->info, row->getInfo());
        EXPECT_EQ(t->nInfo, row->getNInfo());
        for (int i = 0; i < t->nInfo; ++i) {
            EXPECT_EQ(d.cols[i].first, t->info[i].name) << "column " << i;
            EXPECT_EQ(d.cols[i].second == "text" ? COLUMN_TEXT : COLUMN_INTEGER, t->info[i].type)
                << d.cols[i].first;
            // Columns sit back to back right after the base. Column 2, for example, lies at
            // sizeof(CInfoPars) + 2 * sizeof(tSqlite2parent).
            EXPECT_EQ(static_cast<int>(sizeof(CInfoPars) + i * sizeof(tSqlite2parent)),
                      t->info[i].offset)
                << d.cols[i].first;
        }
        EXPECT_EQ(COLUMN_INTEGER, t->info[0].type) << "the key is an integer";
    }
}

TEST(Schema, DescriptorsReachTheNamedMembers) {
    tNimGlobal nim;
    const char* base = nim.getBase();
    // Offsets are measured from getBase to the real members, so they do not rest on the layout
    // formula.
    EXPECT_EQ(reinterpret_cast<const char*>(&nim.MAC) - base, tNimGlobal::m_info[1].offset);
    EXPECT_EQ(reinterpret_cast<const char*>(&nim.Estado) - base, tNimGlobal::m_info[16].offset);
    tServiciosSalidaGlobal ssg;
    EXPECT_EQ(reinterpret_cast<const char*>(&ssg.EstadoServicio) - ssg.getBase(),
              tServiciosSalidaGlobal::m_info[25].offset);
    EXPECT_EQ(26, tServiciosSalidaGlobal::m_nInfo);
    EXPECT_EQ("usuario", tUsuario::m_tableName);
    EXPECT_EQ("id", tRCCommand::m_info[0].name);
}

TEST(Schema, EveryTableInsertsAndUpdatesOnAGeneratedDatabase) {
    vornal::test::ScratchRoot root;
    std::string path = zvkdbtest::makeFixtureDatabase(root);
    std::unique_ptr<CSqlite3> db(CSqlite3::openDb(path));

    std::string readBack;
    std::string expected;
    for (const TableSchema& t : schemaTables()) {
        SCOPED_TRACE(t.name);
        // A fully set row, key included: the INSERT leaves the key to SQLite.
        std::unique_ptr<CInfoPars> row = t.newRow();
        for (int i = 0; i < t.nInfo; ++i)
            ASSERT_EQ(1, row->setValue(t.info[i].name, sampleValue(t, i).c_str(), false));
        // The key is set to 999 after the loop. Row id 1 in the empty table then shows the INSERT
        // left the key out.
        ASSERT_EQ(1, row->setValue(t.info[0].name, "999", false));
        std::string insert;
        row->buildInsert(insert);
        int rowId = -1;
        db->execQuery(insert, rowId, t.name, DEFAULT_TIMEOUT_MS);
        ASSERT_FALSE(db->fault) << insert << " code " << db->faultCode;
        ASSERT_EQ(1, rowId);

        // Change the last column only; the others must keep their values.
        std::unique_ptr<CInfoPars> change = t.newRow();
        // Only the last column is marked changed, and buildUpdate gives 1 when it has something to
        // set. The WHERE clause is appended here by hand, on key 1.
        int last = t.nInfo - 1;
        // The text value carries a quote, and the integer is negative.
        std::string newValue = t.info[last].type == COLUMN_TEXT ? "it's new" : "-2";
        ASSERT_EQ(1, change->setValue(t.info[last].name, newValue.c_str(), true));
        std::string update;
        ASSERT_EQ(1, change->buildUpdate(update));
        update += " WHERE " + t.info[0].name + " = 1";
        db->execQuery(update, rowId, t.name, DEFAULT_TIMEOUT_MS);
        ASSERT_FALSE(db->fault) << update;

        // Table names are quoted, and each table's expected line is key 1, the sample values, and
        // then the new last value.
        readBack += "SELECT * FROM \"" + t.name + "\";";
        expected += "1";
        for (int i = 1; i < t.nInfo; ++i)
            expected += "," + quoted(t, i, i == last ? newValue : sampleValue(t, i));
        expected += "\n";
    }
    // Closes the connection first, so the tool is the only one with the file open.
    db.reset();
    EXPECT_EQ(expected, zvkdbtest::cli(path, readBack));
}

TEST(Schema, ZvkdbSchemaProgramPrintsEveryTable) {
    std::string out;
    ASSERT_EQ(0, vornal::test::runCommand(zvkdbtest::env("ZVKDB_SCHEMA_PROGRAM"), &out));
    // The program's output must equal the generator's script. The Web table is then checked word
    // for word.
    EXPECT_EQ(createAllTablesScript(), out);
    EXPECT_NE(std::string::npos,
              out.find("CREATE TABLE \"Web\" (\"idWeb\" INTEGER PRIMARY KEY, \"Refrescar\" "
                       "INTEGER, \"Log\" INTEGER, \"Estado\" INTEGER, \"EstadoPendienteWR\" "
                       "INTEGER);"));
}
