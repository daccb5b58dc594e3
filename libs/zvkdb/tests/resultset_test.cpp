// Result sets filled from a local table and from an XML-RPC reply.
#include <cstring>
#include <string>
#include <vector>

#include <zvkdb/ResultSet.h>

#include "helpers.h"

using vornaldb::ResultSet;

namespace {

// A table in sqlite3_get_table's layout: names then rows.
std::vector<char*> table(int rows, int cols, std::vector<std::string>& storage) {
    // Clears storage, then fills it with (rows + 1) * cols texts "c0", "c1" and so on. The
    // returned pointers point into those strings' buffers, so storage must stay alive and
    // unchanged while the cells are used. For example, rows 2 and cols 2 give six cells, c0 to c5,
    // and the first two of them are the column names.
    storage.clear();
    for (int i = 0; i < (rows + 1) * cols; ++i) storage.push_back("c" + std::to_string(i));
    std::vector<char*> cells;
    for (std::string& s : storage) cells.push_back(&s[0]);
    return cells;
}

}  // namespace

// Two data rows of two columns make six cells. Index 3 is row 1, column 1, and index 4 is row 2,
// column 0.
TEST(ResultSetLocal, FillsCopiesOfEveryCell) {
    std::vector<std::string> storage;
    std::vector<char*> cells = table(2, 2, storage);
    char empty[] = "";
    // A null cell must come back null, while the empty string in cell 4 must come back as a
    // present, empty text.
    cells[3] = nullptr;  // SQL NULL
    cells[4] = empty;
    ResultSet rs;
    // fill is given the data row count without the header, yet nRows counts the header row, so 2
    // becomes 3.
    ASSERT_EQ(0, rs.fill(cells.data(), 2, 2));
    EXPECT_EQ(3, rs.nRows);
    EXPECT_EQ(2, rs.nCols);
    EXPECT_STREQ("c0", rs.cells[0]);
    EXPECT_EQ(nullptr, rs.cells[3]);
    EXPECT_STREQ("", rs.cells[4]);
    // A different pointer holding the same text shows the result set keeps its own copies, not the
    // caller's buffers.
    EXPECT_NE(cells[5], rs.cells[5]);
    // cells[5] and cell(2, 1) agree, which fits an index of r * nCols + c: 2 * 2 + 1 = 5.
    EXPECT_STREQ("c5", rs.cell(2, 1));
    // Row 3 and column 2 lie past a table of 3 rows and 2 columns, and both reads give null.
    EXPECT_EQ(nullptr, rs.cell(3, 0));
    EXPECT_EQ(nullptr, rs.cell(0, 2));
}

// Zero rows and zero columns are refused. MAX_ROWS + 1 rows are refused, and the logged 10001 puts
// MAX_ROWS at 10000. Exactly MAX_ROWS rows are accepted.
TEST(ResultSetLocal, RefusesEmptyAndOversizedTables) {
    zvkdbtest::LogCapture log;
    std::vector<std::string> storage;
    struct Case {
        int rows, cols, result;
        const char* message;
    } cases[] = {
        {0, 3, 1, "numero de filas <= 0 n_row : 0 "},
        {2, 0, 1, "numero de columnas <= 0 ncol : 0 "},
        {ResultSet::MAX_ROWS + 1, 1, 1, "Excedido el numero maximo de filas n_row : 10001 "},
        {ResultSet::MAX_ROWS, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        // With cols 0 the helper makes no cells at all, so fill must refuse before it reads any
        // cell.
        std::vector<char*> cells = table(c.rows, c.cols, storage);
        ResultSet rs;
        EXPECT_EQ(c.result, rs.fill(cells.data(), c.rows, c.cols)) << c.rows;
        if (c.result == 0) {
            // Accepted tables count the header row, so MAX_ROWS data rows give MAX_ROWS + 1.
            EXPECT_EQ(c.rows + 1, rs.nRows);
        } else {
            // A refused fill leaves the set empty: no rows and a null cell array.
            EXPECT_EQ(0, rs.nRows);
            EXPECT_EQ(nullptr, rs.cells);
            EXPECT_TRUE(log.contains(c.message, LOG_DEBUG)) << log.all();
        }
    }
}

namespace {

// The size is passed explicitly, so embedded NUL bytes are kept in the base64 value.
xmlrpc_value* b64(xmlrpc_env* env, const std::string& bytes) {
    return xmlrpc_base64_new(env, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()));
}

// An array of rows; a cell is base64 text, or nil where the text is "<nil>".
xmlrpc_value* rows(xmlrpc_env* env, const std::vector<std::vector<std::string>>& data) {
    // Each item is released right after it is appended, because the array holds its own reference.
    // The outer array is then the only owner, and the caller releases it.
    xmlrpc_value* outer = xmlrpc_array_new(env);
    for (const auto& r : data) {
        xmlrpc_value* row = xmlrpc_array_new(env);
        for (const std::string& c : r) {
            xmlrpc_value* cell = c == "<nil>" ? xmlrpc_nil_new(env) : b64(env, c);
            xmlrpc_array_append_item(env, row, cell);
            xmlrpc_DECREF(cell);
        }
        xmlrpc_array_append_item(env, outer, row);
        xmlrpc_DECREF(row);
    }
    return outer;
}

}  // namespace

TEST(ResultSetXmlrpc, FillsCellsFromBase64AndNil) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* reply =
        rows(&env, {{"id", "name"}, {"1", "<nil>"}, {"", std::string("a\0b", 3)}});
    ASSERT_FALSE(env.fault_occurred);
    ResultSet rs;
    // Problems are reported through env, not through a return value.
    rs.fill(env, reply);
    EXPECT_FALSE(env.fault_occurred);
    // Three arrays of two cells give 3 rows, the first of them the names.
    ASSERT_EQ(3, rs.nRows);
    ASSERT_EQ(2, rs.nCols);
    EXPECT_STREQ("name", rs.cells[1]);
    EXPECT_EQ(nullptr, rs.cells[3]);
    EXPECT_STREQ("", rs.cells[4]);
    // Four bytes are compared: the a, the embedded NUL, the b and a terminating NUL. The copy
    // keeps the bytes after the NUL.
    EXPECT_EQ(0, std::memcmp("a\0b", rs.cells[5], 4));
    xmlrpc_DECREF(reply);
    xmlrpc_env_clean(&env);
}

TEST(ResultSetXmlrpc, RaggedOrMistypedRepliesStayInsideTheTable) {
    zvkdbtest::LogCapture log;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // The row widths are 2, 1, 3 and then 1 for the integer row added below, while two columns are
    // expected. That fits a width taken from the first row.
    xmlrpc_value* reply = rows(&env, {{"a", "b"}, {"1"}, {"1", "2", "3"}});
    xmlrpc_value* notBase64 = xmlrpc_int_new(&env, 5);
    xmlrpc_value* lastRow = xmlrpc_array_new(&env);
    xmlrpc_array_append_item(&env, lastRow, notBase64);
    xmlrpc_array_append_item(&env, reply, lastRow);
    xmlrpc_DECREF(notBase64);
    xmlrpc_DECREF(lastRow);
    ASSERT_FALSE(env.fault_occurred);

    ResultSet rs;
    rs.fill(env, reply);
    // The integer cell raises a fault, yet the rows around it are still filled.
    EXPECT_TRUE(env.fault_occurred);
    ASSERT_EQ(4, rs.nRows);
    ASSERT_EQ(2, rs.nCols);
    // Index 2 is row 1, column 0.
    EXPECT_STREQ("1", rs.cells[2]);
    EXPECT_EQ(nullptr, rs.cells[3]);  // missing cell
    EXPECT_STREQ("2", rs.cells[5]);   // the extra cell is dropped
    EXPECT_EQ(nullptr, rs.cells[6]);  // not base64
    // A fault is logged as two error lines.
    EXPECT_TRUE(log.contains("XML-RPC Fault: ", LOG_ERR));
    EXPECT_TRUE(log.contains("Error in file ", LOG_ERR));
    xmlrpc_DECREF(reply);
    xmlrpc_env_clean(&env);

    // Not an array at all: nothing to read.
    xmlrpc_env_init(&env);
    // A scalar is not an array: a fault, and the set stays empty.
    xmlrpc_value* scalar = xmlrpc_int_new(&env, 1);
    ResultSet none;
    none.fill(env, scalar);
    EXPECT_TRUE(env.fault_occurred);
    EXPECT_EQ(0, none.nRows);
    EXPECT_EQ(nullptr, none.cells);
    xmlrpc_DECREF(scalar);
    xmlrpc_env_clean(&env);
}
