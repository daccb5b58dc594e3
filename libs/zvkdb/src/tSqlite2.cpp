/*
 * Value objects keep a column's value as a heap string, with null standing for SQL NULL, and carry
 * a flag telling whether it changed. Copies duplicate the text and keep the flag. The integer
 * constructors print their number and mark it changed. setText replaces the text and marks it
 * changed, while setIntText replaces it and clears the flag.
 */
#include <zvkdb/tSqlite2.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace vornaldb {

namespace detail {

char* copyText(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = std::strlen(s);
    char* copy = new char[n + 1];
    std::memcpy(copy, s, n + 1);
    return copy;
}

}  // namespace detail

tSqlite2parent::tSqlite2parent(const char* s) : text(detail::copyText(s)), changed(false) {}

tSqlite2parent::tSqlite2parent(const tSqlite2parent& other)
    : text(detail::copyText(other.text)), changed(other.changed) {}

// The copy is made before the old text is freed, so the object still holds a value if the
// allocation throws.
tSqlite2parent& tSqlite2parent::operator=(const tSqlite2parent& other) {
    if (this != &other) {
        char* copy = detail::copyText(other.text);
        delete[] text;
        text = copy;
        changed = other.changed;
    }
    return *this;
}

tSqlite2parent::~tSqlite2parent() { delete[] text; }

// Null prints as the bare word NULL, which an empty string never does.
std::string tSqlite2parent::toString() const { return text != nullptr ? std::string(text) : "NULL"; }

namespace {

template <typename T>
char* printNumber(const char* format, T v) {
    // 32 bytes fit any printed long, such as -9223372036854775808.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, v);
    return detail::copyText(buffer);
}

}  // namespace

tSqlite2int::tSqlite2int() : tSqlite2parent(nullptr) {}

tSqlite2int::tSqlite2int(int v) {
    text = printNumber("%d", v);
    changed = true;
}

tSqlite2int::tSqlite2int(unsigned short v) {
    text = printNumber("%hu", v);
    changed = true;
}

tSqlite2int::tSqlite2int(long v) {
    text = printNumber("%ld", v);
    changed = true;
}

tSqlite2int::~tSqlite2int() = default;

// The column is marked changed even when value is null, which writes NULL.
void setText(char*& text, bool& changed, const char* value) {
    delete[] text;
    text = nullptr;
    changed = true;
    text = detail::copyText(value);
}

void setText(tSqlite2parent& column, const char* value) { setText(column.text, column.changed, value); }

void setIntText(tSqlite2parent& column, int value) {
    char* copy = printNumber("%d", value);
    delete[] column.text;
    column.text = copy;
    column.changed = false;
}

}  // namespace vornaldb
