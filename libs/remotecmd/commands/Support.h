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

// Whether parent's first child with this name is a set flag: its text read
// as a decimal number (strtol) is 1.  A missing element is not set.
bool flag(const Node* parent, const char* name);

// text as a LIKE pattern that matches it alone: its wildcards and the
// escape character taken literally (the condition says ESCAPE '\').
std::string literalPattern(const std::string& text);

// A board program (a board path) run with args, without a shell: its exit
// status, -1 when it could not be started or did not end by itself.  Its
// output is not read.
int runProgram(const std::string& path, const std::vector<std::string>& args);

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
