#pragma once
// The service's SQLite connection and the records of its three tables.
//
// Every operation opens a DbConnection of its own, uses it and closes it, so
// no connection is shared between threads.  The record operations (select,
// insert, update, delete) try a statement up to three times; after each
// failed try they write a diagnostic to standard error and wait 1, 2, then 3
// seconds.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sq3_columns.h"

namespace vornal {
namespace EventLogTask {

// One SQLite connection with its in-transaction flag.  Closed (rolling back a
// transaction left open) when it goes out of scope.
//
// Another connection on the file (the other service thread, or any reader of
// the journal) holds it only for moments: a statement that finds it locked
// waits up to kBusyTimeoutMs for it.  With the three tries of exec, a COMMIT
// that waits for readers to finish is given about a second in all, within
// the time a sender waits for its answer.
class DbConnection {
public:
    static constexpr int kBusyTimeoutMs = 300;

    explicit DbConnection(const std::string& path);
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Up to three tries without pause; true on success.
    bool exec(const std::string& sql);
    // Both true when the statement worked.  A transaction takes the file's
    // write lock at its start, so the two service threads never wait on each
    // other with a lock each.
    bool beginTransaction();
    bool commit();
    void rollback();
    void close();

    sqlite3* handle() const { return db_; }
    bool inTransaction() const { return inTransaction_; }

private:
    sqlite3* db_ = nullptr;
    bool inTransaction_ = false;
};

// The wait between two tries of a record operation (seconds); tests put a
// function of their own in its place, an empty function restores sleep().
void setRetrySleep(std::function<void(unsigned seconds)> sleeper);
void retrySleepFor(unsigned seconds);

}  // namespace EventLogTask
}  // namespace vornal

namespace vornaldb {
namespace sq3 {

using vornal::EventLogTask::DbConnection;

struct ColumnLayout {
    const char* name;
    bool integer;
};

struct TableLayout {
    const char* name;
    std::vector<ColumnLayout> columns;  // in table order; the first is "id"
};

// One row of a table: one owned value per column (null for SQL NULL) and one
// modified flag per column.
class tRecord {
public:
    explicit tRecord(const TableLayout& layout);
    virtual ~tRecord() = default;
    tRecord(tRecord&&) = default;
    tRecord& operator=(tRecord&&) = delete;

    const TableLayout& layout() const { return *layout_; }
    const tSqlite3parent* column(size_t i) const { return columns_[i].get(); }
    // The value as text (NULL as ""), as a number (NULL as 0).
    std::string text(size_t i) const;
    long long number(size_t i) const;
    bool isNull(size_t i) const { return !columns_[i]; }
    bool modified(size_t i) const { return modified_[i]; }

    // Sets a column when the new value differs from the current one (NULL
    // compares as ""; numbers compare numerically) and marks it modified.
    void setText(size_t i, const std::string& value);
    void setNumber(size_t i, long long value);
    // Sets a column to a text whatever it held, and marks it modified.
    void assign(size_t i, const std::string& value);

    // INSERT of every column; on success the id becomes the new row id.
    bool insert(DbConnection& conn);
    // UPDATE of the modified columns of the row with this record's id; true
    // with nothing to write.
    bool update(DbConnection& conn);

    // Takes the values of a row read by a select (columns named by names).
    void load(const std::vector<std::string>& names, const std::vector<std::optional<std::string>>& row);

protected:
    const TableLayout* layout_;
    std::vector<std::unique_ptr<tSqlite3parent>> columns_;
    std::vector<bool> modified_;
};

// Rows read by a statement: the result's column names and each row's values.
struct RawRows {
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

class tUserLogs : public tRecord {
public:
    enum Column : size_t { ID, TIMESTAMP, USERLOGSID, PARAMETERS, MODEL, REPEATED, LASTREPEATED };
    static const TableLayout LAYOUT;
    tUserLogs() : tRecord(LAYOUT) {}

    // "SELECT * FROM userLogs " and the clause formatted with SQLite's
    // printf-style formatting and the arguments.
    static std::vector<tUserLogs> doSelect(DbConnection& conn, const char* clause, ...)
        __attribute__((format(printf, 2, 3)));
    static long long getMinId(DbConnection& conn);
    static long long getMaxId(DbConnection& conn);
    // Bytes of the database file in use (its pages less the free ones).
    static long long usedBytes(DbConnection& conn);
    // The newest id from which on, counting from the newest row, the rows'
    // texts pass the given bytes; 0 when they do not.
    static long long idPastBytes(DbConnection& conn, long long bytes);
    // "DELETE FROM userLogs WHERE " and the condition.
    static bool deleteWhere(DbConnection& conn, const std::string& condition);
};

class tConfig : public tRecord {
public:
    enum Column : size_t { ID, TIMEZONE };
    static const TableLayout LAYOUT;
    tConfig() : tRecord(LAYOUT) {}
    static std::vector<tConfig> doSelect(DbConnection& conn, const char* clause, ...)
        __attribute__((format(printf, 2, 3)));
};

class tEmailNotifications : public tRecord {
public:
    enum Column : size_t { ID, EMAILADDRESS, LEVEL };
    static const TableLayout LAYOUT;
    tEmailNotifications() : tRecord(LAYOUT) {}
    static std::vector<tEmailNotifications> doSelect(DbConnection& conn, const char* clause, ...)
        __attribute__((format(printf, 2, 3)));
    // Deletes the row of this record's id.
    bool deleteId(DbConnection& conn);
};

}  // namespace sq3
}  // namespace vornaldb
