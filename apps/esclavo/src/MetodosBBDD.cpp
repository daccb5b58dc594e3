/*
 * Serves the three database methods of the XML-RPC server: GetTable, ExecQuery and Changes. Each
 * handler decodes its parameters inside dispatch::guarded, hands the work to a worker that picks
 * the database with selectDatabase, and builds the reply from the worker's code. GetTable has two
 * paths: a raw handler that streams SQLite rows into a TableResponseWriter, and a handler that
 * builds a value tree for calls inside system.multicall. ExecQuery on ConfDB also leaves an empty
 * marker file named after the table, either at once or, after deferTableMarkers, gathered in a set
 * that flushTableMarkers writes out and empties.
 */
#include "MetodosBBDD.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <constants/platform.h>
#include <constants/slave_methods.h>
#include <constants/table_placeholder.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <zvkdb/DbLog.h>
#include <zvknet/XmlrpcResponse.h>

#include "esclavo.h"

namespace vornal {

// Creates the empty marker of a configuration table for the module's
// database manager.  A missing marker folder is made first.  The folder and
// the marker are never followed through a symbolic link: the agent would
// create or empty a file elsewhere.
void createTableMarker(const std::string& tableName)
{
    // Trailing slashes are cut so that lstat looks at the folder entry itself, since a trailing
    // slash makes the path resolve through a link; size stays above 1 so "/" is kept, and
    // "/x/markers//" becomes "/x/markers".
    std::string folder = rootedPath(PATH_TABLE_MARKERS);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        // createDirectory takes the unrooted path; lstat runs again so st describes the folder
        // just made, and any failure returns without a log line.
        if (createDirectory(PATH_TABLE_MARKERS, 0755) != 0 || lstat(folder.c_str(), &st) != 0)
            return;
    }
    // Because lstat does not follow links, a link to a real folder also fails this test.
    if (!S_ISDIR(st.st_mode)) {
        logSys(LOG_WARNING, "doExecQuery: marker folder %s is not a folder (a link?): no marker",
               folder.c_str());
        return;
    }
    // O_TRUNC means a marker already present is emptied instead of refused, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    const int fd = open((folder + "/" + tableName).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        logSys(LOG_WARNING, "doExecQuery: marker %s not made: %s", tableName.c_str(),
               std::strerror(errno));
        return;
    }
    // Nothing is written: only the file's existence matters.
    close(fd);
}

namespace {

// Set by deferTableMarkers; no code here sets it back to false, so deferral lasts for the rest of
// the process.
bool g_deferMarkers = false;
// Table names waiting for their marker; being a set, ten ExecQuery calls on one table leave a
// single entry.
std::set<std::string> g_pendingMarkers;

}  // namespace

void deferTableMarkers()
{
    g_deferMarkers = true;
}

void flushTableMarkers()
{
    // A marker that fails is only logged by createTableMarker, and the set is emptied anyway, so
    // it is not retried at the next flush.
    for (const std::string& table : g_pendingMarkers)
        createTableMarker(table);
    g_pendingMarkers.clear();
}

namespace {

// Largest reply size a GetTable reserves up front.
const size_t MAX_SIZE_HINT = 4 << 20;

// The parameters of a GetTable call (database name and query), logged.
// False when they could not be read (fault in env).
bool readGetTable(xmlrpc_env* env, xmlrpc_value* params, std::string& dbName, std::string& query)
{
    slaveLog(LOG_INFO, "doGetTable query");
    const char* dbRaw = nullptr;
    const char* queryRaw = nullptr;
    // "(ss*)" takes the first two strings and lets any further items of the parameter array pass
    // unread.
    xmlrpc_decompose_value(env, params, "(ss*)", &dbRaw, &queryRaw);
    if (env->fault_occurred)
        return false;
    dbName = dispatch::takeString(dbRaw);
    query = dispatch::takeString(queryRaw);
    // Statements touching keys or passwords are logged without their values.
    if (slaveLogOn(LOG_DEBUG)) {
        // loggableStatement runs only when debug logging is on, so its cost is skipped otherwise.
        const std::string logged = vornaldb::loggableStatement(query);
        slaveLog(LOG_DEBUG, "doGetTable query : %s", logged.c_str());
        slaveLog(LOG_DEBUG, "dbName : %s , query : %s ", dbName.c_str(), logged.c_str());
    }
    return true;
}

// The query of a GetTable call run on its database: its code, and its rows
// in result.  False when the parameters could not be read (fault in env).
bool runGetTable(xmlrpc_env* env, xmlrpc_value* params, vornaldb::ResultSet& result, int& code)
{
    std::string dbName, query;
    if (!readGetTable(env, params, dbName, query))
        return false;
    // An unknown database name gives code 0 and leaves result empty.
    code = getTableWorker(dbName, query, result);
    return true;
}

void writeRow(void* writer, int nCols, const char* const* cells)
{
    // walkTable hands back the pointer doGetTableRaw gave it, so this cast holds only while that
    // pointer is the address of a TableResponseWriter.
    static_cast<TableResponseWriter*>(writer)->row(nCols, cells);
}

// GetTable called alone: the reply written straight from SQLite's rows as
// they come, the same bytes the library would serialise from the tree of
// doGetTable.
void doGetTableRaw(xmlrpc_env* env, xmlrpc_value* params, void*, std::string& response)
{
    // Replies grow from the size of the last one.
    static size_t sizeHint = 4096;
    // The reply goes into response, not through the returned value, which is always null on this
    // path.
    dispatch::guarded(env, "GetTable", [&]() -> xmlrpc_value* {
        std::string dbName, query;
        if (!readGetTable(env, params, dbName, query))
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        TableResponseWriter writer(response, sizeHint);
        int code = 0;
        // With no such database no rows are walked and the code stays 0, as in getTableWorker.
        if (vornaldb::CSqlite3* db = selectDatabase(dbName)) {
            if (!db->walkTable(query, &writeRow, &writer, vornaldb::DEFAULT_TIMEOUT_MS))
                writer.dropRows();
            code = db->fault ? db->faultCode : 0;
        }
        slaveLog(LOG_DEBUG, "doGetTable Resultado %i", code);
        // finish closes the reply with the code after the rows; response has its final size only
        // after this, so the hint is taken next.
        writer.finish(code);
        // Next hint is the size plus an eighth, capped: an 8000-byte reply gives 9000, a 10 MB
        // reply gives 4194304.
        sizeHint = std::min(response.size() + response.size() / 8, MAX_SIZE_HINT);
        slaveLog(LOG_DEBUG, "Fin doGetTable");
        return nullptr;
    });
}

// GetTable as the library's method, for calls inside system.multicall.
xmlrpc_value* doGetTable(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "GetTable", [&]() -> xmlrpc_value* {
        vornaldb::ResultSet result;
        int code = 0;
        if (!runGetTable(env, params, result, code))
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);

        xmlrpc_value* rows = xmlrpc_array_new(env);
        // Both loops stop at the first fault, which then skips building the answer below.
        for (int i = 0; i < result.nRows && !env->fault_occurred; i++) {
            xmlrpc_value* row = xmlrpc_array_new(env);
            for (int j = 0; j < result.nCols && !env->fault_occurred; j++) {
                // Cells are stored row by row: with 3 columns, row 2 column 1 is cell 7.
                const char* cell = result.cells[i * result.nCols + j];
                xmlrpc_value* item = nullptr;
                if (cell != nullptr) {
                    // A cell is sent as base64 of its bytes up to the first NUL.
                    item = xmlrpc_base64_new(env, std::strlen(cell),
                                             reinterpret_cast<const unsigned char*>(cell));
                    if (env->fault_occurred) {
                        slaveLog(LOG_ERR,
                                 "Error al introducir valores en xmlrpc, razon : %s (%d) in file "
                                 "%s, line %d",
                                 env->fault_string ? env->fault_string : "", env->fault_code,
                                 __FILE__, __LINE__);
                        // The env is reset so a cell that could not be encoded becomes nil instead
                        // of failing the whole reply.
                        xmlrpc_env_clean(env);
                        xmlrpc_env_init(env);
                        item = nullptr;
                    }
                }
                // SQL NULL cells, and cells whose encoding failed, are sent as nil.
                if (item == nullptr)
                    item = xmlrpc_nil_new(env);
                xmlrpc_array_append_item(env, row, item);
                xmlrpc_DECREF(item);
            }
            xmlrpc_array_append_item(env, rows, row);
            xmlrpc_DECREF(row);
        }
        slaveLog(LOG_DEBUG, "doGetTable Resultado %i", code);
        xmlrpc_value* answer = nullptr;
        if (!env->fault_occurred)
            answer = xmlrpc_build_value(env, "(iA)", code, rows);
        // "A" takes its own reference to rows, so this release is needed whether or not answer was
        // built.
        xmlrpc_DECREF(rows);
        slaveLog(LOG_DEBUG, "Fin doGetTable");
        return dispatch::finish(env, answer, __FILE__, __LINE__);
    });
}

xmlrpc_value* doExecQuery(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "ExecQuery", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doExecQuery");
        const char* dbRaw = nullptr;
        const char* tableRaw = nullptr;
        const char* sqlRaw = nullptr;
        // "(sss)" needs exactly three strings: database, table and statement.
        xmlrpc_decompose_value(env, params, "(sss)", &dbRaw, &tableRaw, &sqlRaw);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        const std::string dbName = dispatch::takeString(dbRaw);
        const std::string table = dispatch::takeString(tableRaw);
        const std::string sql = dispatch::takeString(sqlRaw);
        if (slaveLogOn(LOG_INFO))
            slaveLog(LOG_INFO, "doExecQuery dbName_str %s, table %s, query %s", dbName.c_str(),
                     table.c_str(), vornaldb::loggableStatement(sql).c_str());
        int rowId = 0;
        const int code = execQueryWorker(dbName, table, sql, rowId);
        // A negative code is answered alone, for example (-4001) for a refused table name; any
        // other code comes with the row id.
        xmlrpc_value* answer = code < 0 ? xmlrpc_build_value(env, "(i)", code)
                                        : xmlrpc_build_value(env, "(ii)", code, rowId);
        return dispatch::finish(env, answer, __FILE__, __LINE__);
    });
}

xmlrpc_value* doChanges(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "Changes", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doChanges");
        const char* dbRaw = nullptr;
        xmlrpc_decompose_value(env, params, "(s)", &dbRaw);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        const std::string dbName = dispatch::takeString(dbRaw);
        slaveLog(LOG_DEBUG, "doChanges antes dbName : %s, n_changes : %d", dbName.c_str(), 2);
        const int changes = changesWorker(dbName);
        slaveLog(LOG_DEBUG, "doChanges dbName : %s, n_changes : %d", dbName.c_str(), changes);
        // The first item is always 0; an unknown database answers 2 changes, from changesWorker.
        return dispatch::finish(env, xmlrpc_build_value(env, "(ii)", 0, changes), __FILE__,
                                __LINE__);
    });
}

}  // namespace

bool isPlainTableName(const std::string& name)
{
    // "a.b" passes; "", ".", "a/b" and "x..y" are refused; the NUL test matters because c_str
    // would cut the path at it.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

int getTableWorker(const std::string& dbName, const std::string& query,
                   vornaldb::ResultSet& result)
{
    vornaldb::CSqlite3* db = selectDatabase(dbName);
    if (db == nullptr)
        return 0;
    db->getTable(query, result, vornaldb::DEFAULT_TIMEOUT_MS);
    // The fault state is read right after the query, so the code belongs to this statement.
    return db->fault ? db->faultCode : 0;
}

int execQueryWorker(const std::string& dbName, const std::string& tableName,
                    const std::string& sql, int& rowId)
{
    // rowId is reset first so every early return reports 0.
    rowId = 0;
    vornaldb::CSqlite3* db = selectDatabase(dbName);
    if (db == nullptr)
        return 0;
    // Only ConfDB tables are marked and checked; names sent for other databases reach execQuery
    // unchecked.
    const bool marked = db == ConfDB && tableName != TEXT_NO_TABLE;
    if (marked && !isPlainTableName(tableName)) {
        // The name becomes a file name in the marker folder: never a path.
        logSys(LOG_WARNING, "doExecQuery: table name '%s' refused, not a plain file name",
               tableName.c_str());
        return EXECQUERY_BAD_TABLE_NAME;
    }
    db->execQuery(sql, rowId, tableName, vornaldb::DEFAULT_TIMEOUT_MS);
    const int code = db->fault ? db->faultCode : 0;
    // The marker is made whatever code the statement returned.
    if (marked) {
        if (g_deferMarkers)
            g_pendingMarkers.insert(tableName);
        else
            createTableMarker(tableName);
    }
    return code;
}

int changesWorker(const std::string& dbName)
{
    vornaldb::CSqlite3* db = selectDatabase(dbName);
    if (db == nullptr)
        return 2;
    // sqlite3_changes counts rows changed by the latest INSERT, UPDATE or DELETE on that
    // connection.
    return sqlite3_changes(db->db);
}

std::string CGetTable::getName() { return METHOD_GET_TABLE; }
xmlrpc_method2 CGetTable::getHandler() { return &doGetTable; }
// Only CGetTable offers a raw handler besides the value-tree one.
XmlrpcServer::RawMethod CGetTable::getRawHandler() { return &doGetTableRaw; }

std::string CExecQuery::getName() { return METHOD_EXEC_QUERY; }
xmlrpc_method2 CExecQuery::getHandler() { return &doExecQuery; }

std::string CChanges::getName() { return METHOD_CHANGES; }
xmlrpc_method2 CChanges::getHandler() { return &doChanges; }

}  // namespace vornal
