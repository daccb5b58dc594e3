// Column values: owned text copies, integers as decimal text.
#include <remotecmd/tables/Values.h>

#include <cstring>
#include <string>

namespace vornaldb {

namespace {
// Column values keep their text as a NUL-ended heap copy made by copyOf, with null staying null.
// Copies duplicate the text, the destructor frees it, and integers are stored as their decimal
// text.
char* copyOf(const char* value) {
    if (value == nullptr) return nullptr;
    size_t size = std::strlen(value) + 1;
    char* copy = new char[size];
    std::memcpy(copy, value, size);
    return copy;
}
}  // namespace

tSqlite3parent::tSqlite3parent(const char* value) : text(copyOf(value)) {}

tSqlite3parent::tSqlite3parent(const tSqlite3parent& other) : text(copyOf(other.text)) {}

// The copy is made before the old text is freed, so a throwing new leaves the old text in place;
// self-assignment is skipped.
tSqlite3parent& tSqlite3parent::operator=(const tSqlite3parent& other) {
    if (this != &other) {
        char* copy = copyOf(other.text);
        delete[] text;
        text = copy;
    }
    return *this;
}

tSqlite3parent::~tSqlite3parent() { delete[] text; }

std::string tSqlite3parent::toString() const { return text != nullptr ? std::string(text) : std::string(); }

tSqlite3int::tSqlite3int(int value) : tSqlite3parent(std::to_string(value).c_str()) {}
tSqlite3int::tSqlite3int(long value) : tSqlite3parent(std::to_string(value).c_str()) {}
// Stored as decimal text: -42 becomes "-42".
tSqlite3int::tSqlite3int(long long value) : tSqlite3parent(std::to_string(value).c_str()) {}
// The text is copied as given, with no check that it is a number.
tSqlite3int::tSqlite3int(const char* value) : tSqlite3parent(value) {}

}  // namespace vornaldb
