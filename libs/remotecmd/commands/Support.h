#pragma once
// What the command units share: the opening line and result element of a
// run, the request's fields, a connection and a reader's rows that close and
// free themselves.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/CommandResult.h>

namespace vornal_remote_control {
namespace support {

using Node = rapidxml::xml_node<char>;

// Logs "Running <element> command" and appends the empty <element>Result
// under <data>; the result element.
Node* beginResult(CommandResult& result, const char* element);

// The first child element of parent with exactly this name; null when there
// is none (or no parent).
const Node* child(const Node* parent, const char* name);

// A node's text; "" for an element without one.
std::string text(const Node* node);

// Whether a and b are the same text, ASCII letter case aside.
bool sameIgnoringCase(const std::string& a, const std::string& b);

// A connection opened with openDb, closed when it goes.
class Database {
public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return mDb; }
    explicit operator bool() const { return mDb != nullptr; }

private:
    sqlite3* mDb = nullptr;
};

// The rows a record class's reader returned, each deleted with the vector.
template <class Row>
class Rows {
public:
    explicit Rows(std::vector<Row*>* rows) : mRows(rows) {}
    ~Rows() {
        if (mRows == nullptr) return;
        for (Row* row : *mRows) delete row;
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    const std::vector<Row*>& operator*() const { return *mRows; }
    const std::vector<Row*>* operator->() const { return mRows.get(); }

private:
    std::unique_ptr<std::vector<Row*>> mRows;
};

}  // namespace support
}  // namespace vornal_remote_control
