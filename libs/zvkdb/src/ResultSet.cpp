/*
 * Holds a query result as a flat row-major array of heap C strings, nRows by nCols, where a null
 * cell stands for no value. The set owns every cell. Each fill first clears what the set held, and
 * clear or the destructor frees the cells and the array. One fill copies a table of strings. The
 * other reads an XML-RPC array of rows whose cells arrive as base64, logging each fault and
 * keeping the first in the caller's environment while reading goes on.
 */
#include <zvkdb/ResultSet.h>

#include <cstdlib>
#include <cstring>

#include <platform/log.h>

#include "internal.h"

namespace vornaldb {

namespace {

// A null fault string is printed as empty, so the log line is always complete.
void logXmlrpcFault(const xmlrpc_env& env, const char* file, int line) {
    vornal::logSys(LOG_ERR, "XML-RPC Fault: %s (0x%x)\n",
                   env.fault_string != nullptr ? env.fault_string : "", env.fault_code);
    vornal::logSys(LOG_ERR, "Error in file %s, line %d\n", file, line);
}

// Logs a failure seen on a local environment and keeps the first one in the
// caller's environment.
void recordFault(xmlrpc_env& callerEnv, const xmlrpc_env& local, int line) {
    logXmlrpcFault(local, __FILE__, line);
    if (!callerEnv.fault_occurred)
        xmlrpc_env_set_fault(&callerEnv, local.fault_code,
                             local.fault_string != nullptr ? local.fault_string : "");
}

}  // namespace

ResultSet::ResultSet() : nRows(0), nCols(0), cells(nullptr) {}

ResultSet::~ResultSet() { clear(); }

void ResultSet::clear() {
    if (cells != nullptr) {
        // The cell count is computed in long so a wide, tall table does not overflow int; delete[]
        // on a null cell does nothing.
        for (long i = 0; i < static_cast<long>(nRows) * nCols; ++i) delete[] cells[i];
        delete[] cells;
    }
    cells = nullptr;
    nRows = 0;
    nCols = 0;
}

const char* ResultSet::cell(int r, int c) const {
    // Gives null for an unfilled set, for any index out of range, and for a cell that holds no
    // value.
    if (cells == nullptr || r < 0 || r >= nRows || c < 0 || c >= nCols) return nullptr;
    return cells[static_cast<long>(r) * nCols + c];
}

// Returns 1 and leaves the set empty for a row count above MAX_ROWS or a row or column count below
// 1; returns 0 once every cell is copied.
int ResultSet::fill(char** table, int nRow, int nColumn) {
    clear();
    if (nRow > MAX_ROWS) {
        vornal::logSys(LOG_DEBUG, "Excedido el numero maximo de filas n_row : %d ", nRow);
        return 1;
    }
    if (nRow <= 0) {
        vornal::logSys(LOG_DEBUG, "numero de filas <= 0 n_row : %d ", nRow);
        return 1;
    }
    if (nColumn <= 0) {
        vornal::logSys(LOG_DEBUG, "numero de columnas <= 0 ncol : %d ", nColumn);
        return 1;
    }
    // The table holds one row more than nRow, which becomes row 0. For example, nRow 2 and nColumn
    // 3 give 3 rows of 3, so 9 cells are copied.
    long total = static_cast<long>(nRow + 1) * nColumn;
    cells = new char*[total]();
    nRows = nRow + 1;
    nCols = nColumn;
    // table must hold at least total entries; null entries stay null cells.
    for (long i = 0; i < total; ++i) cells[i] = detail::copyText(table[i]);
    return 0;
}

void ResultSet::fill(xmlrpc_env& env, xmlrpc_value* rows) {
    clear();
    xmlrpc_env local;
    xmlrpc_env_init(&local);
    int size = xmlrpc_array_size(&local, rows);
    if (local.fault_occurred) {
        recordFault(env, local, __LINE__);
        xmlrpc_env_clean(&local);
        return;
    }
    xmlrpc_env_clean(&local);
    // An empty array leaves the set empty without a fault.
    if (size < 1) return;

    int width = -1;
    for (int i = 0; i < size; ++i) {
        xmlrpc_env_init(&local);
        xmlrpc_value* row = nullptr;
        xmlrpc_array_read_item(&local, rows, i, &row);
        // The row size is read only when the item itself was read.
        int rowSize = local.fault_occurred ? 0 : xmlrpc_array_size(&local, row);
        if (local.fault_occurred) {
            recordFault(env, local, __LINE__);
            xmlrpc_env_clean(&local);
            if (row != nullptr) xmlrpc_DECREF(row);
            continue;
        }
        xmlrpc_env_clean(&local);
        if (width < 0) {
            // The first readable row sizes the table.
            width = rowSize;
            nCols = width;
            nRows = size;
            // nRows counts every element, unreadable rows included; the cells of those rows stay
            // null.
            cells = new char*[static_cast<long>(nRows) * nCols]();
        } else if (rowSize != width) {
            xmlrpc_env_init(&local);
            xmlrpc_env_set_fault_formatted(&local, XMLRPC_TYPE_ERROR,
                                           "row %d has %d cells where the table has %d", i,
                                           rowSize, width);
            recordFault(env, local, __LINE__);
            xmlrpc_env_clean(&local);
        }
        // For example, with width 3, a row of 2 fills two cells and leaves the third null, and a
        // row of 5 gives only its first 3.
        int readable = rowSize < width ? rowSize : width;
        for (int j = 0; j < readable; ++j) {
            xmlrpc_env_init(&local);
            xmlrpc_value* item = nullptr;
            xmlrpc_array_read_item(&local, row, j, &item);
            // A nil item leaves its cell null.
            if (!local.fault_occurred && xmlrpc_value_type(item) != XMLRPC_TYPE_NIL) {
                size_t length = 0;
                const unsigned char* bytes = nullptr;
                xmlrpc_read_base64(&local, item, &length, &bytes);
                if (!local.fault_occurred) {
                    char* text = new char[length + 1];
                    if (length > 0) std::memcpy(text, bytes, length);
                    text[length] = '\0';
                    cells[static_cast<long>(i) * nCols + j] = text;
                    // The bytes were allocated by the XML-RPC library with malloc, so they go back
                    // through free after being copied and terminated.
                    std::free(const_cast<unsigned char*>(bytes));
                }
            }
            // This catches a failed item read and a failed base64 decode alike.
            if (local.fault_occurred) recordFault(env, local, __LINE__);
            xmlrpc_env_clean(&local);
            if (item != nullptr) xmlrpc_DECREF(item);
        }
        xmlrpc_DECREF(row);
    }
}

}  // namespace vornaldb
