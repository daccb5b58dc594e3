#pragma once
// The value of one column of one row: its text, or SQL NULL.
#include <string>

namespace vornaldb {

// A text column's value: an owned copy of the text, null for SQL NULL.
class tSqlite3parent {
public:
    // A copy of value; null gives NULL.
    explicit tSqlite3parent(const char* value);
    tSqlite3parent(const tSqlite3parent& other);
    tSqlite3parent& operator=(const tSqlite3parent& other);
    virtual ~tSqlite3parent();

    // The text; "" for NULL, so NULL and the empty text compare equal.
    virtual std::string toString() const;

    char* text = nullptr;
};

// An integer column's value, held as its decimal text.
class tSqlite3int : public tSqlite3parent {
public:
    explicit tSqlite3int(int value);
    explicit tSqlite3int(long value);
    explicit tSqlite3int(long long value);
    explicit tSqlite3int(const char* value);
};

}  // namespace vornaldb
