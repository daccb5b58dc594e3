/*
 * Gives the row classes generic column access: a column is found by its index in the class's
 * column table and read at that entry's byte offset from the row's base address. On top of this,
 * it sets values by column name and builds UPDATE and INSERT text from the current values, each
 * quoted as an SQL literal.
 */
#include <zvkdb/CInfoPars.h>

#include <sstream>

#include <platform/log.h>
#include <platform/strings.h>

#include "internal.h"

namespace vornaldb {

tSqlite2parent* CInfoPars::valueAt(int i) const {
    return reinterpret_cast<tSqlite2parent*>(getBase() + getInfo()[i].offset);
}

int CInfoPars::findMember(const std::string& name) const {
    const tColumnInfo* info = getInfo();
    int n = getNInfo();
    for (int i = 0; i < n; ++i) {
        if (info[i].name == name) return i;
    }
    return -1;
}

bool CInfoPars::haCambiado(const std::string& name) const {
    int i = findMember(name);
    return i >= 0 && isChanged(i);
}

// Returns 1 when the value is set, or -1 for an unknown name or a column that is neither integer
// nor text. The copy is made before the old text is freed, so text may be the column's own.
int CInfoPars::setValue(const std::string& name, const char* text, bool changed) {
    int i = findMember(name);
    if (i < 0) {
        vornal::logSys(LOG_ERR, "Error: no se encuentra la variable : %s\n", name.c_str());
        return -1;
    }
    int type = getInfo()[i].type;
    if (type != COLUMN_INTEGER && type != COLUMN_TEXT) {
        vornal::logSys(LOG_ERR, "Error: tipo de variable no soportado\n");
        return -1;
    }
    tSqlite2parent* value = valueAt(i);
    char* copy = detail::copyText(text);
    delete[] value->text;
    value->text = copy;
    value->changed = changed;
    return 1;
}

std::string CInfoPars::getName(int i) const {
    if (i < 0 || i >= getNInfo()) return "";
    return getInfo()[i].name;
}

// Gives O'Neil as 'O''Neil', a null value as unquoted NULL, and an index out of range as an empty
// string.
std::string CInfoPars::getValue(int i, bool) const {
    if (i < 0 || i >= getNInfo()) return "";
    const tSqlite2parent* value = valueAt(i);
    if (value->text == nullptr) return "NULL";
    std::string text(value->text);
    vornal::replacestring(text, "'", "''");
    return "'" + text + "'";
}

// Column 0 is never written and no WHERE is added. With columns id, name and port and only name
// changed, this gives "UPDATE T SET name = 'x'". With nothing changed, it returns 0 and leaves sql
// as it was.
int CInfoPars::buildUpdate(std::string& sql) const {
    std::ostringstream out;
    out << "UPDATE " << getTableName() << " SET ";
    int n = getNInfo();
    bool any = false;
    for (int i = 1; i < n; ++i) {
        if (!isChanged(i)) continue;
        if (any) out << ",";
        out << getName(i) << " = " << getValue(i, false);
        any = true;
    }
    if (!any) return 0;
    sql = out.str();
    return 1;
}

void CInfoPars::buildInsert(std::string& sql) const {
    std::ostringstream out;
    out << "INSERT INTO " << getTableName() << " (";
    int n = getNInfo();
    for (int i = 1; i < n; ++i) out << getName(i) << (i + 1 < n ? ", " : ")");
    out << " VALUES (";
    for (int i = 1; i < n; ++i) out << getValue(i, false) << (i + 1 < n ? "," : ");");
    sql = out.str();
}

}  // namespace vornaldb
