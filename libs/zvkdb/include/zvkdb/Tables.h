// Row classes of the configuration tables (namespace vornaldb, "t" followed
// by the table name), made from tables.def.  A row holds one value object per
// column, named as the column, directly after its CInfoPars base and in
// column order; the class's static m_info, m_nInfo and m_tableName are
// defined and filled by libzvkdb when it is loaded.
#ifndef ZVKDB_TABLES_H
#define ZVKDB_TABLES_H

#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvkdb/CInfoPars.h>
#include <zvkdb/RowOps.h>
#include <zvkdb/tSqlite2.h>

namespace vornaldb {

// Opens a row class and leaves its body open, so the column macros that follow add members to it
// until ZVKDB_TABLE_END closes it. getBase and isChanged read a column at its m_info offset from
// the row's address, which holds only while each column's value object sits at that offset as a
// tSqlite2parent. select puts where verbatim after the table name, so where carries its own
// keyword: columns "*" and where "WHERE id = 3" on table T give "SELECT * FROM T WHERE id = 3".
// Each vector a select hands back is released with freeVector, which accepts null.
#define ZVKDB_TABLE_BEGIN(cls, sqlName)                                              \
    class cls : public CInfoPars {                                                   \
    public:                                                                          \
        typedef cls Self;                                                            \
        static tColumnInfo m_info[];                                                 \
        static const int m_nInfo;                                                    \
        static std::string m_tableName;                                              \
        cls() = default;                                                             \
        ~cls() override = default;                                                   \
        const tColumnInfo* getInfo() const override { return m_info; }              \
        int getNInfo() const override { return m_nInfo; }                           \
        char* getBase() const override {                                             \
            return reinterpret_cast<char*>(const_cast<cls*>(this));                  \
        }                                                                            \
        bool isChanged(int i) const override {                                       \
            return reinterpret_cast<const tSqlite2parent*>(getBase() + m_info[i].offset) \
                ->changed;                                                           \
        }                                                                            \
        std::string getTableName() const override { return m_tableName; }           \
        /* Deletes every row of a select's vector, then the vector. */               \
        static void freeVector(std::vector<cls*>* rows) {                            \
            if (rows == nullptr) return;                                             \
            for (cls* row : *rows) delete row;                                       \
            delete rows;                                                             \
        }                                                                            \
        /* Writes: one statement each, outcome in db's fault state. */              \
        int insert(CDB* db) { return rowops::insert(*this, db); }                    \
        void update(CDB* db) const { rowops::update(*this, db); }                    \
        void updateWhere(CDB* db, const std::string& where) const {                  \
            rowops::updateWhere(*this, db, where);                                   \
        }                                                                            \
        void updateAll(CDB* db) const { rowops::updateAll(*this, db); }              \
        static void deleteWhere(CDB* db, const std::string& where) {                 \
            rowops::deleteWhere(m_tableName, db, where);                             \
        }                                                                            \
        /* Reads: a new vector of new rows (empty: no match), null on a fault. */   \
        static std::vector<cls*>* select(CDB* db, const std::string& where,          \
                                         const std::string& columns) {               \
            return rowops::select<cls>(db, "SELECT " + columns + " FROM " +          \
                                               m_tableName + " " + where);           \
        }                                                                            \
        static std::vector<cls*>* selectAll(CDB* db, const char* order = nullptr,    \
                                            unsigned limit = 0) {                    \
            return select(db, rowops::allCondition(order, limit), "*");              \
        }

// Adds an integer column with a setter and a finder, both relying on Self and select from
// ZVKDB_TABLE_BEGIN, so it must appear inside a table's body. The setter copies v's text into a
// local string before setText frees the column's old text, so passing the column itself keeps its
// value. A null v makes the column NULL, and either way the column is marked changed. The finder
// prints value with std::to_string and quotes it, so 42 is matched as '42' against the column name
// that #col spells out; order and limit pass through unchanged.
#define ZVKDB_INT(col, Setter)                                                       \
        tSqlite2int col;                                                             \
        void set##Setter(const tSqlite2int& v) {                                     \
            std::string copy(v.text != nullptr ? v.text : "");                       \
            setText(col.text, col.changed, v.text != nullptr ? copy.c_str() : nullptr); \
        }                                                                            \
        static std::vector<Self*>* selectBy##Setter(CDB* db, int value,              \
                                                    const char* order = nullptr,     \
                                                    unsigned limit = 0) {            \
            return select(db,                                                        \
                          rowops::patternCondition(#col, "'" + std::to_string(value) + "'", \
                                                   order, limit),                    \
                          "*");                                                      \
        }

// Adds a text column with a finder but no generated setter. The finder quotes value with sqlQuote
// and hands it, with the column name spelled by #col, to patternCondition along with order and
// limit.
#define ZVKDB_TEXT(col, Name)                                                        \
        tSqlite2parent col;                                                          \
        static std::vector<Self*>* selectBy##Name(CDB* db, const std::string& value, \
                                                  const char* order = nullptr,       \
                                                  unsigned limit = 0) {              \
            return select(db, rowops::patternCondition(#col, sqlQuote(value), order, limit), \
                          "*");                                                      \
        }

// Closes the class body opened by ZVKDB_TABLE_BEGIN; a table's extra members, such as
// ZVKDB_MACHOST_EXTRA, have to be expanded before it to land inside the class.
#define ZVKDB_TABLE_END(cls) };

// "DELETE FROM MACHost WHERE MAC = " and the MAC quoted, 5000 ms; the outcome
// is left in db's fault state.
#define ZVKDB_MACHOST_EXTRA                                                          \
        static void deleteByMAC(CDB* db, const tSqlite2parent& mac) {                \
            int lastRowId = 0;                                                       \
            db->execQuery("DELETE FROM " + m_tableName + " WHERE MAC = " +           \
                              sqlQuote(mac.toString()),                              \
                          lastRowId, m_tableName, 5000);                             \
        }

#include <zvkdb/tables.def>

#undef ZVKDB_MACHOST_EXTRA

#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

}  // namespace vornaldb

#endif
