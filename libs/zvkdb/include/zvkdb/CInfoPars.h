// Base of the record classes: name-driven access to a row's columns through
// the class's column descriptors, SQL literals and INSERT/UPDATE statements.
#ifndef ZVKDB_CINFOPARS_H
#define ZVKDB_CINFOPARS_H

#include <string>

#include <zvkdb/tSqlite2.h>

namespace vornaldb {

// Column kinds of tColumnInfo::type.
const int COLUMN_INTEGER = 0;
const int COLUMN_TEXT = 1;

struct tColumnInfo {
    std::string name;  // SQL column name, exact case
    int type;          // COLUMN_INTEGER or COLUMN_TEXT
    int offset;        // place of the column's value object, from getBase()
};

class CInfoPars {
public:
    CInfoPars() = default;
    virtual ~CInfoPars() = default;

    virtual const tColumnInfo* getInfo() const = 0;
    virtual int getNInfo() const = 0;
    // Address that the descriptor offsets are counted from.
    virtual char* getBase() const = 0;
    // Changed flag of column i; i must be a column index.
    virtual bool isChanged(int i) const = 0;
    virtual std::string getTableName() const = 0;

    // Index of the column named exactly name, or -1.
    int findMember(const std::string& name) const;
    // Changed flag of the named column; false when there is no such column.
    bool haCambiado(const std::string& name) const;
    // Sets the named column to a copy of text (null: SQL NULL) with the given
    // changed flag.  1 when done, -1 (logged, row unchanged) when the name is
    // not a column or the column's kind is invalid.
    int setValue(const std::string& name, const char* text, bool changed);
    // Name of column i, "" when i is not a column index.
    std::string getName(int i) const;
    // Column i as an SQL literal: NULL, or the text in single quotes with
    // quotes doubled; "" when i is not a column index.  The flag is unused.
    std::string getValue(int i, bool unused = false) const;
    // "UPDATE <table> SET a = 'x',b = NULL" over the changed columns but
    // column 0, without a condition.  Returns 1, or 0 leaving sql untouched
    // when no such column changed.
    int buildUpdate(std::string& sql) const;
    // "INSERT INTO <table> (a, b) VALUES ('x',NULL);" over every column but
    // column 0.
    void buildInsert(std::string& sql) const;

protected:
    tSqlite2parent* valueAt(int i) const;
};

}  // namespace vornaldb

#endif
