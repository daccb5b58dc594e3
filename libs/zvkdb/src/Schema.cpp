// Descriptors of every row class, built from tables.def when the library is
// loaded, and the table list with its CREATE TABLE statements.
#include <zvkdb/Schema.h>
#include <zvkdb/Tables.h>

#include <sstream>

namespace vornaldb {

namespace {

// Place of a row's value object counted from the row's own address, which
// is what getBase() returns.
template <class Row, class Value>
int columnOffset(Value Row::*member) {
    // Row must be default-constructible, since a temporary is built only to measure the distance
    // from its start to the member.
    Row row;
    return static_cast<int>(reinterpret_cast<const char*>(&(row.*member)) -
                            reinterpret_cast<const char*>(&row));
}

template <class Row>
std::unique_ptr<CInfoPars> makeRow() {
    // The row is made through its default constructor and handed back as the base type.
    return std::unique_ptr<CInfoPars>(new Row());
}

}  // namespace

// The first pass over tables.def defines each row class's static table name and column descriptor
// array, one entry per column.
#define ZVKDB_TABLE_BEGIN(cls, sqlName) \
    std::string cls::m_tableName(sqlName); \
    tColumnInfo cls::m_info[] = {
// The column name comes from stringizing col; Setter and Name play no part here.
#define ZVKDB_INT(col, Setter) {#col, COLUMN_INTEGER, columnOffset(&Self::col)},
#define ZVKDB_TEXT(col, Name) {#col, COLUMN_TEXT, columnOffset(&Self::col)},
// The column count is taken from the array size, so it always matches the entries listed.
#define ZVKDB_TABLE_END(cls) \
    };                       \
    const int cls::m_nInfo = static_cast<int>(sizeof(cls::m_info) / sizeof(cls::m_info[0]));

#include <zvkdb/tables.def>

#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

const std::vector<TableSchema>& schemaTables() {
// The second pass makes one TableSchema per table with its factory and drops the column lines.
#define ZVKDB_TABLE_BEGIN(cls, sqlName) {cls::m_tableName, #cls, cls::m_info, cls::m_nInfo, &makeRow<cls>},
#define ZVKDB_INT(col, Setter)
#define ZVKDB_TEXT(col, Name)
#define ZVKDB_TABLE_END(cls)
    // The list is built once, on the first call, and the same vector is returned after that.
    static const std::vector<TableSchema> tables = {
#include <zvkdb/tables.def>
    };
#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END
    return tables;
}

// The search is linear, with an exact, case-sensitive match on the SQL table name; it returns null
// when no table matches.
const TableSchema* findTable(const std::string& name) {
    for (const TableSchema& table : schemaTables()) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

std::string createTableStatement(const TableSchema& table) {
    std::ostringstream out;
    out << "CREATE TABLE \"" << table.name << "\" (";
    for (int i = 0; i < table.nInfo; ++i) {
        const tColumnInfo& column = table.info[i];
        if (i > 0) out << ", ";
        out << '"' << column.name << "\" ";
        // The first column is always made the integer primary key, whatever kind its descriptor
        // gives.
        if (i == 0)
            out << "INTEGER PRIMARY KEY";
        else
            out << (column.type == COLUMN_TEXT ? "TEXT" : "INTEGER");
    }
    out << ");";
    return out.str();
}

std::string createAllTablesScript() {
    std::string script;
    for (const TableSchema& table : schemaTables()) script += createTableStatement(table) + "\n";
    return script;
}

}  // namespace vornaldb
