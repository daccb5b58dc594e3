#pragma once
// Column values of the service's SQLite records: a text column keeps its own
// copy of the value or nothing for SQL NULL; an integer column keeps its
// value as decimal text in the same way.
#include <optional>
#include <string>

namespace vornaldb {

class tSqlite3parent {
public:
    tSqlite3parent() = default;  // SQL NULL
    explicit tSqlite3parent(const char* text) {
        if (text != nullptr) value_ = text;
    }
    explicit tSqlite3parent(std::string text) : value_(std::move(text)) {}
    virtual ~tSqlite3parent() = default;

    // The text, or an empty text for NULL.
    virtual std::string toString() const { return value_ ? *value_ : std::string(); }

    bool isNull() const { return !value_; }
    // The text for SQLite's "%Q" (a null pointer writes NULL).
    const char* sqlValue() const { return value_ ? value_->c_str() : nullptr; }

protected:
    std::optional<std::string> value_;
};

class tSqlite3int : public tSqlite3parent {
public:
    using tSqlite3parent::tSqlite3parent;
    explicit tSqlite3int(long long value) : tSqlite3parent(std::to_string(value)) {}

    // The value read as a decimal number; 0 for NULL or a text that is no
    // number.
    long long toInt() const;
};

}  // namespace vornaldb
