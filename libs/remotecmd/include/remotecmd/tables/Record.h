#pragma once
// The record family: one class per table (vornaldb::sq3::t<table>), each a
// record of its table's shape (RecordShapes.h) with the operations its table
// needs.  Reads and writes run on the caller's open connection, at most three
// attempts each with pauses of 1, 2 and 3 s; nothing is opened, closed or
// locked here, nor put in a transaction but the command queue's writes of
// more than one statement (RCCommand.h).  Every operation logs "[DEBUG_DB]" or
// "[ERROR_DB]", its name, ": " and its message; statements are logged with
// their secrets masked.
#include <sqlite3.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <remotecmd/tables/RecordShapes.h>
#include <remotecmd/tables/Values.h>

namespace vornaldb {
namespace sq3 {

// True when the last doSelect of this thread failed, after its three
// attempts or on a table with fewer columns than its record; false when it
// read the table, even without a row.
bool lastReadFailed();

namespace family {

// One column of a record as the statements see it.
struct ColumnRef {
    const char* name;
    tSqlite3parent* value;  // null: SQL NULL
    bool* modified;
};

// The attempts of a select; onRow gets each row's values (count of them).
bool select(sqlite3* db, const char* table, size_t count, const char* condition, va_list args,
            const std::function<void(char** row)>& onRow);
// Inserts every column; the new row id in *rowId.
bool insert(sqlite3* db, const char* table, const std::vector<ColumnRef>& columns, sqlite3_int64* rowId);
// Writes the modified columns to the row of the first column's value; with
// blankPercent every '%' of a written value becomes a blank first.
bool update(sqlite3* db, const char* table, const std::vector<ColumnRef>& columns, bool blankPercent);
bool deleteAll(sqlite3* db, const char* table, bool vacuum);
// "DELETE FROM <table> WHERE <column> = <key>", logged as operation.
bool deleteByColumn(sqlite3* db, const char* table, const char* operation, const char* column,
                    const tSqlite3parent& key);
// "DELETE FROM <table> WHERE " and the caller's condition as it is.
bool deleteWhere(sqlite3* db, const char* table, const char* condition);

// A record of one table: its column value pointers, then its modified flags.
template <class Values, class Flags>
class Record : public Values, public Flags {
public:
    Record() = default;
    Record(const Record& other) : Values(), Flags(static_cast<const Flags&>(other)) {
        std::vector<ColumnRef> source = const_cast<Record&>(other).columns();
        size_t i = 0;
        walk([&](const char*, auto*& value, bool&) {
            using Value = std::remove_reference_t<decltype(*value)>;
            const tSqlite3parent* from = source[i++].value;
            value = from != nullptr ? new Value(from->text) : nullptr;
        });
    }
    Record& operator=(const Record&) = delete;

    // Whether a column was changed since the row was read or written.
    bool anyModified() {
        bool any = false;
        walk([&](const char*, auto*&, bool& modified) { any = any || modified; });
        return any;
    }

    // Whether every column holds what other's does (NULL only as NULL),
    // whatever the modified flags say.
    bool sameValues(const Record& other) const {
        std::vector<ColumnRef> theirs = const_cast<Record&>(other).columns();
        std::vector<ColumnRef> mine = const_cast<Record*>(this)->columns();
        for (size_t i = 0; i < mine.size(); ++i) {
            const tSqlite3parent* a = mine[i].value;
            const tSqlite3parent* b = theirs[i].value;
            const bool aNull = a == nullptr || a->text == nullptr;
            const bool bNull = b == nullptr || b->text == nullptr;
            if (aNull != bNull || (!aNull && std::strcmp(a->text, b->text) != 0)) return false;
        }
        return true;
    }

    ~Record() {
        walk([](const char*, auto*& value, bool&) {
            delete value;
            value = nullptr;
        });
    }

protected:
    static constexpr const char* table() { return shape::tableName(static_cast<const Values*>(nullptr)); }

    template <class F>
    void walk(F&& f) {
        shape::forEachColumn(static_cast<Values&>(*this), static_cast<Flags&>(*this), f);
    }

    std::vector<ColumnRef> columns() {
        std::vector<ColumnRef> refs;
        walk([&](const char* name, auto*& value, bool& modified) { refs.push_back({name, value, &modified}); });
        return refs;
    }

    // Compare, then replace: an equal text changes nothing, flag included.
    template <class Value>
    static void setColumn(Value*& column, bool& modified, const tSqlite3parent& value) {
        if (column != nullptr && column->toString() == value.toString()) return;
        Value* fresh = new Value(value.text);
        delete column;
        column = fresh;
        modified = true;
    }

    template <class Derived>
    static std::vector<Derived*>* selectRows(sqlite3* db, const char* condition, va_list args) {
        auto* rows = new std::vector<Derived*>();
        select(db, table(), shape::columnCount(static_cast<const Values*>(nullptr)), condition, args,
               [&](char** row) {
                   auto* record = new Derived();
                   size_t i = 0;
                   record->walk([&](const char*, auto*& value, bool&) {
                       value = new std::remove_reference_t<decltype(*value)>(row[i++]);
                   });
                   rows->push_back(record);
               });
        return rows;
    }

    bool insertRow(sqlite3* db) {
        sqlite3_int64 rowId = 0;
        if (!insert(db, table(), columns(), &rowId)) return false;
        bool first = true;
        walk([&](const char*, auto*& value, bool&) {
            using Value = std::remove_reference_t<decltype(*value)>;
            if constexpr (std::is_same_v<Value, tSqlite3int>) {
                if (first) {
                    auto* key = new tSqlite3int(static_cast<long long>(rowId));
                    delete value;
                    value = key;
                }
            }
            first = false;
        });
        return true;
    }

    bool updateRow(sqlite3* db, bool blankPercent) { return update(db, table(), columns(), blankPercent); }

    static bool deleteAllRows(sqlite3* db, bool vacuum) { return deleteAll(db, table(), vacuum); }
    static bool deleteRowsBy(sqlite3* db, const char* operation, const char* column, const tSqlite3parent& key) {
        return deleteByColumn(db, table(), operation, column, key);
    }
    static bool deleteRowsWhere(sqlite3* db, const char* condition) { return deleteWhere(db, table(), condition); }

    template <class Derived>
    static void freeRows(std::vector<Derived*>* rows) {
        if (rows == nullptr) return;
        for (Derived* row : *rows) delete row;
        delete rows;
    }
};

}  // namespace family
}  // namespace sq3
}  // namespace vornaldb

// A column's setter, set<Name>: compare, then replace (Record::setColumn);
// its argument has the column's kind, tSqlite3int or tSqlite3parent.
#define REMOTECMD_SETTER(Name, column)                                             \
    void set##Name(std::remove_pointer_t<decltype(column)> value) {                \
        setColumn(column, column##Modified, value);                                \
    }

// A record class's freeVector: the reader's rows deleted, then the vector.
#define REMOTECMD_FREE_VECTOR(cls) \
    static void freeVector(std::vector<cls*>* rows) { freeRows(rows); }

// A record class's reader: "SELECT * FROM <table> " and the caller's
// condition, which begins with a blank and WHERE and quotes its values with
// %Q (" WHERE MAC LIKE %Q "); without one the whole table is read.  A new
// vector of new rows, never null; the caller deletes both.
#define REMOTECMD_DECLARE_DO_SELECT(cls) static std::vector<cls*>* doSelect(sqlite3* db, const char* condition, ...);
#define REMOTECMD_DEFINE_DO_SELECT(cls)                                         \
    std::vector<cls*>* cls::doSelect(sqlite3* db, const char* condition, ...) { \
        va_list args;                                                           \
        va_start(args, condition);                                              \
        std::vector<cls*>* rows = selectRows<cls>(db, condition, args);         \
        va_end(args);                                                           \
        return rows;                                                            \
    }
