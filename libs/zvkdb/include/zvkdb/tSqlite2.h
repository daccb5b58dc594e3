// Column value objects of the record classes: a column's value as a heap
// text (null for SQL NULL) and its changed flag.  An integer column holds its
// decimal text; tSqlite2int only marks the column's kind and adds no field,
// so the record base finds text and flag at the same place in both.
#ifndef ZVKDB_TSQLITE2_H
#define ZVKDB_TSQLITE2_H

#include <string>

namespace vornaldb {

class tSqlite2parent {
public:
    // A copy of s (null stays null), changed false.
    tSqlite2parent(const char* s = nullptr);
    // A copy of other's text, with other's changed flag.
    tSqlite2parent(const tSqlite2parent& other);
    tSqlite2parent& operator=(const tSqlite2parent& other);
    virtual ~tSqlite2parent();

    // The text, or "NULL" for a null value.
    virtual std::string toString() const;

    char* text;
    bool changed;
};

class tSqlite2int : public tSqlite2parent {
public:
    // No value: null, changed false.
    tSqlite2int();
    // The number printed with "%d", "%hu" or "%ld"; changed true.
    tSqlite2int(int v);
    tSqlite2int(unsigned short v);
    tSqlite2int(long v);
    tSqlite2int(const tSqlite2int& other) = default;
    tSqlite2int& operator=(const tSqlite2int& other) = default;
    ~tSqlite2int() override;
};

static_assert(sizeof(tSqlite2int) == sizeof(tSqlite2parent),
              "integer and text value objects must share one layout");

// Assigns a column: frees the old text, sets changed, stores a heap copy of
// value (null makes the column NULL).
void setText(char*& text, bool& changed, const char* value);
// The same on a value object.
void setText(tSqlite2parent& column, const char* value);
// Stores the number's "%d" text with the changed flag clear (a key the
// database assigned).
void setIntText(tSqlite2parent& column, int value);

}  // namespace vornaldb

#endif
